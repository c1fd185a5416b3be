/*
 * Turns numeric state codes into readable text: PickHintString formats the entry that PickHint
 * finds, and an unlisted code gets the undefined_ entry instead of an error.
 */
#include "mission_server/tasks/hints.h"

#include <utility>

Hints::Hints(std::unordered_map<int, HintType> hints)
    : hints_(std::move(hints)), undefined_{"Undefined", "未定义量", "Undefined variable"} {}

const Hints::HintType& Hints::PickHint(int code) const {
  auto it = hints_.find(code);  // find, never operator[]: a lookup adds nothing
  return it == hints_.end() ? undefined_ : it->second;
}

// The code is printed in decimal. With kChargerHints, 0x1007 starts with 4103, 4 gives "4(Pile
// Error): 充电桩断电 (CHARGING_NO_CURRENT)" and the unlisted 5 gives "5(Undefined): 未定义量 (Undefined
// variable)".
std::string Hints::PickHintString(int code) const {
  const HintType& hint = PickHint(code);
  return std::to_string(code) + "(" + hint.name + "): " + hint.chinese + " (" + hint.english + ")";
}

const Hints kChargerHints({
    {0, {"CHARGE_IDLE", "充电空闲", "CHARGE_IDLE"}},
    {1, {"GO_CHARGING", "去充电中", "GO_CHARGING"}},
    {2, {"IS_CHARGING", "充电中", "IS_CHARGING"}},
    {3, {"EXIT_CHRGING", "退出充电", "EXIT_CHRGING"}},
    {4, {"Pile Error", "充电桩断电", "CHARGING_NO_CURRENT"}},
    {0x1000, {"CHARGING_ERROR", "充电错误", "CHARGING_ERROR"}},
    {0x1007, {"CHARGING_ERROR_NO_CURRENT", "充电无电流,趴在桩上", "CHARGING_ERROR_NO_CURRENT"}},
    {0x100B, {"CHARGING_ERROR_STOPS", "充电停止", "CHARGING_ERROR_STOPS"}},
});
