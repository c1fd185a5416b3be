// Short store accessors for the navigation nodes (the registry's store; no lock of their own).
#pragma once

#include <cstdint>

#include "mission_server/core/data_worker.h"
#include "mission_server/operator/doing_worker.h"

namespace nav_store {

inline int32_t Int(const char* group, const char* key) { return DoingWorker::data_worker_->GetData(group, key).i; }
inline float Float(const char* group, const char* key) { return DoingWorker::data_worker_->GetData(group, key).f; }
inline void SetInt(const char* group, const char* key, int32_t value) {
  DoingWorker::data_worker_->UpdateData(group, key, value);
}

}  // namespace nav_store
