#pragma once

// The maintenance routes: sending a paid order's delivery notification again,
// and the order-list query.

#include <string>
#include <string_view>

namespace tillwork::http {
class Context;
}

namespace tillwork::handler {

// POST /repair/:type/:app_id, for callers presenting the maintenance key as
// "Authorization: Bearer <key>". Takes the order's delivery claim: a repair
// that finds the order being delivered is answered HTTP 409 and notifies
// nobody. An order whose amount check failed (status 6) is never repaired.
void Repair(http::Context& c);

// POST /order/list.
void OrderList(http::Context& c);

// Whether an Authorization header carries the maintenance key; never true when
// no key is configured. Compares in constant time.
bool RepairAuthorized(std::string_view authorization, std::string_view key);

}  // namespace tillwork::handler
