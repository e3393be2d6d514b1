#pragma once

// The two printed forms of the RPC messages: the compact text form that log lines
// use, and the JSON body of a delivery notification.

#include <string>

#include "tillkit/protocol/pay.pb.h"

namespace protocol {

// Each set field as name:value in field-number order, separated by single
// blanks: texts quoted and escaped, map entries as Name:{key:"k" value:"v"} in
// key order, unrecognised fields by their number.
std::string String(const google::protobuf::Message& message);

// {"Status":..,"Msg":..,"OrderNo":..,"TransactionID":..,"Price":..,"Openid":..}
// with every field that holds its zero value left out.
std::string Json(const VerifyOrder& order);

}  // namespace protocol
