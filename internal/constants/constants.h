#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace tillwork::constants {

// Reply codes of the RPC and maintenance answers.
inline constexpr int32_t CodeOK = 0;
inline constexpr int32_t CodeSystemError = 100001;
inline constexpr int32_t CodeNoGoods = 200001;
inline constexpr int32_t CodeNoPayment = 200002;
inline constexpr int32_t CodeOrderNoFailed = 200003;
inline constexpr int32_t CodeUnifyFailed = 200004;

// Reply code to its text.
extern const std::map<int32_t, std::string> ErrorMsg;

}  // namespace tillwork::constants
