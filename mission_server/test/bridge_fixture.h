// A configuration set and store from the shipped files, for the ROS bridge tests.
#pragma once

#include <memory>

#include "conf_fixture.h"
#include "mission_server/core/data_worker.h"
#include "mission_server/core/toml_worker.h"

struct BridgeConf {
  BridgeConf() : config(std::make_unique<TomlWorker>("m41", tree.program_dir())),
                 store(std::make_unique<DataWorker>(config.get())) {}
  int Int(const char* group, const char* key) { return store->GetData(group, key).i; }
  float Float(const char* group, const char* key) { return store->GetData(group, key).f; }
  std::string Text(const char* group, const char* key) { return store->GetData(group, key).s; }

  ConfTree tree;
  std::unique_ptr<TomlWorker> config;
  std::unique_ptr<DataWorker> store;
};
