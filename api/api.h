/*
 * Describes the request and reply records of the repair and order-list routes, and declares the
 * functions that fill the request ones. A record's Fields() pairs its member pointers with JSON
 * tags, and json::Decode takes a record so described; a member left out of the tuple has no key on
 * the wire. Bind adds the checks the tags can't express, so request bodies should go through it
 * instead of through Decode alone.
 */
#pragma once

// The JSON records of the maintenance routes.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/dao/dao.h"
#include "platform/base/fields.h"
#include "platform/json/json.h"

namespace tillwork::api {

using base::Field;

// Body of POST /repair/:type/:app_id; "order_id" and "price" are required.
struct ReqRepair {
  std::string OrderID;
  // Zero doubles as "not given": Bind refuses it even when the body names the key.
  uint32_t Price = 0;
  // Spelled "open_id" on the wire here but "openid" in ReqOrder, so the two bodies are not
  // interchangeable.
  std::string OpenID;
  static constexpr auto Fields() {
    return std::make_tuple(Field("OrderID", &ReqRepair::OrderID, R"(json:"order_id")"),
                           Field("Price", &ReqRepair::Price, R"(json:"price")"),
                           Field("OpenID", &ReqRepair::OpenID, R"(json:"open_id")"));
  }
};

struct ResponseCommon {
  int32_t Code = 0;
  std::string Msg;
  std::optional<json::Value> Data;  // always absent
  static constexpr auto Fields() {
    return std::make_tuple(Field("Code", &ResponseCommon::Code, R"(json:"code")"),
                           Field("Msg", &ResponseCommon::Msg, R"(json:"msg")"),
                           Field("Data", &ResponseCommon::Data, R"(json:"data,omitempty")"));
  }
};

// Body of POST /order/list; "ym", "page" and "size" are required.
struct ReqOrder {
  std::string Ym;
  int64_t Page = 0;
  int64_t Size = 0;
  std::string OpenID, StartTime, EndTime, OrderID, PlatformID, OutTradeNo, GoodsTag;
  // Optional so that an absent filter can be told from the value 0, which a plain integer could
  // not do.
  std::optional<int64_t> Price;
  std::optional<int64_t> Status;
  static constexpr auto Fields() {
    using R = ReqOrder;
    return std::make_tuple(
        Field("Ym", &R::Ym, R"(json:"ym")"), Field("Page", &R::Page, R"(json:"page")"),
        Field("Size", &R::Size, R"(json:"size")"), Field("OpenID", &R::OpenID, R"(json:"openid")"),
        Field("StartTime", &R::StartTime, R"(json:"starttime")"),
        Field("EndTime", &R::EndTime, R"(json:"endtime")"),
        Field("OrderID", &R::OrderID, R"(json:"orderid")"),
        Field("PlatformID", &R::PlatformID, R"(json:"platform_id")"),
        Field("OutTradeNo", &R::OutTradeNo, R"(json:"out_trade_no")"),
        Field("GoodsTag", &R::GoodsTag, R"(json:"goodstag")"),
        Field("Price", &R::Price, R"(json:"price")"), Field("Status", &R::Status, R"(json:"status")"));
  }
};

struct OrderListData {
  int64_t Total = 0;
  int64_t Page = 0;
  int64_t Size = 0;
  // Unlike ResponseCommon::Data, the tag has no omitempty.
  std::optional<std::vector<dao::Orders>> List;  // null when absent
  static constexpr auto Fields() {
    return std::make_tuple(Field("Total", &OrderListData::Total, R"(json:"total")"),
                           Field("Page", &OrderListData::Page, R"(json:"page")"),
                           Field("Size", &OrderListData::Size, R"(json:"size")"),
                           Field("List", &OrderListData::List, R"(json:"list")"));
  }
};

struct RspOrderList {
  int32_t Code = 0;
  std::string Msg;
  OrderListData Data;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Code", &RspOrderList::Code, R"(json:"code")"),
                           Field("Msg", &RspOrderList::Msg, R"(json:"msg")"),
                           Field("Data", &RspOrderList::Data, R"(json:"data")"));
  }
};

// The binding rules: a failure names the first rule broken.
[[nodiscard]] base::Status Bind(std::string_view body, ReqRepair& out);
// Check the status before reading out: a required-field failure is found after decoding, so the
// record may already be partly or wholly filled.
[[nodiscard]] base::Status Bind(std::string_view body, ReqOrder& out);

}  // namespace tillwork::api
