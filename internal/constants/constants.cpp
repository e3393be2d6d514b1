/*
 * Gives each reply code its text; a code added to the header needs its own entry here.
 */
#include "internal/constants/constants.h"

namespace tillwork::constants {

const std::map<int32_t, std::string> ErrorMsg = {
    {CodeOK, "ok"},
    {CodeSystemError, "系统错误"},
    {CodeNoGoods, "计费点不存在"},
    {CodeNoPayment, "没有找到支付方式"},
    {CodeOrderNoFailed, "订单号生成失败"},
    {CodeUnifyFailed, "统一下单失败"},
};

}  // namespace tillwork::constants
