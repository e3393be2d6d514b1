#pragma once

// Delivery notification: tells the game server that owns a paid order to hand
// out the goods (over RPC or an HTTP POST of JSON, as its record says), writes
// the outcome on the order, and retries failed notifications from a timer.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/dao/dao.h"
#include "platform/base/clock.h"
#include "platform/base/concurrent_map.h"
#include "platform/base/error.h"
#include "platform/cron/cron.h"
#include "tillkit/protocol/pay.pb.h"

namespace tillwork::handler {

// A notification waiting for its next retry.
struct OrderNotify {
  protocol::VerifyOrder Verify;
  dao::Apps Apps;
  int64_t Number = 0;  // retries already made
  // The game server took it but status 5 could not be written: the retry
  // writes only the status, and nobody notifies the order again.
  bool Delivered = false;
};

// An order waiting for a channel query.
struct OrderActive {
  std::string OrderNo;
  std::string AppID;
  std::string PayType;
  int64_t Price = 0;
};

// Order number to the notification waiting for retry; in memory only.
extern base::ConcurrentMap<std::string, OrderNotify> notifyMap;
// Order number to an order waiting for a channel query; nothing files orders here.
extern base::ConcurrentMap<std::string, OrderActive> orderMap;

// No error: the game server accepted the delivery (the order is then at 5, or
// filed for its status write). Either way the order's pending retry ends. The
// caller holds the order's delivery claim (dao::MarkPaid, dao::ClaimDelivery).
// The RPC call and the HTTP POST each end at the notification deadline; a game
// server that has not answered by then failed the notification (status 3).
[[nodiscard]] base::Status NotifyDeliver(const dao::Apps& app, const protocol::VerifyOrder& verify);

// The notification deadline: the deployment setting notify_timeout (whole
// seconds), 10 seconds when it is not set.
inline constexpr std::chrono::milliseconds kDefaultNotifyTimeout{10000};
std::chrono::milliseconds NotifyTimeout();
void SetNotifyTimeout(std::chrono::milliseconds timeout);
// The setting's text as a deadline: empty gives the default; anything but a
// positive whole number of seconds is an error naming the setting.
[[nodiscard]] base::Result<std::chrono::milliseconds> ParseNotifyTimeout(std::string_view text);

// Whether the game server took the order while its status 5 is not yet written
// (as far as this process knows).
bool DeliveredPending(const std::string& order_no);
// Writes status 5 of an order the game server took; when that fails, the order
// is filed for the retry timer to write it, and marked so on its paid mark.
[[nodiscard]] base::Status WriteDelivered(const dao::Apps& app,
                                          const protocol::VerifyOrder& verify);

// Files a failed notification for retry, replacing any entry of its order.
void SetNotifyMap(const dao::Apps& app, const protocol::VerifyOrder& verify);

// One retry pass over notifyMap: an order not yet delivered is notified again
// under its delivery claim, and dropped after its third failed retry; an order
// already delivered is dropped, and one whose status write is pending gets
// that write only, until it succeeds.
void Notify();
// One pass over orderMap.
void OrderQuery();

// A scheduler holding the retry job ("0 */15 * * * ?") and the order-query job
// ("0 */5 * * * ?"), not started.
std::unique_ptr<cron::Scheduler> NewNotifyScheduler(const base::Clock& clock);
// Starts the two jobs.
void CronNotify();
// Stops the jobs, waiting for a pass that is running; they start no more.
void StopCronNotify();

}  // namespace tillwork::handler
