#include "script_runner.h"

#include <sys/stat.h>

#include "shared/process_start.h"

int StartScriptInBackground(const std::string& script, std::string* error) {
  struct stat st {};
  if (script.empty() || stat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "script not found: " + script;
    return -1;
  }
  // Detached like a shell's `&` job, with none of the launcher's descriptors.
  if (!nimb::StartDetached({"nohup", "bash", script}, error)) return -1;
  return 0;
}
