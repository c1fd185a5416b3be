// The worker registry over the shipped configuration, its peer links on free ports, for tests of
// the nodes and connections that reach the workers through it.
#pragma once

#include <memory>

#include "conf_fixture.h"
#include "mission_server/core/data_worker.h"
#include "mission_server/core/toml_worker.h"
#include "mission_server/operator/doing_worker.h"

struct RegistryConf {
  RegistryConf() {
    tree.UseFreeLocalPorts();
    config = std::make_unique<TomlWorker>("m41", tree.program_dir());
    store = std::make_unique<DataWorker>(config.get());
    registry = std::make_unique<DoingWorker>(config.get(), store.get());
  }

  ConfTree tree;
  std::unique_ptr<TomlWorker> config;
  std::unique_ptr<DataWorker> store;
  std::unique_ptr<DoingWorker> registry;
};
