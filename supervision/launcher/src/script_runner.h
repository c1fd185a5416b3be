// Starts a module script in the background as "nohup bash <script>", without a shell reading the
// path, without waiting for the script, and without handing it any of the launcher's descriptors.
#pragma once

#include <string>

// 0 once nohup has been started on the script; -1 (with the reason in *error) when the script is
// not an existing file or the program could not be started. The script's own outcome is not known.
int StartScriptInBackground(const std::string& script, std::string* error);
