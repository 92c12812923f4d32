#pragma once

#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/event.hpp"

/// The in-memory mailboxes by which the agents of a live ZRT run coordinate, one for each agent id.
/// They live only in the process and are not part of a stored run.
namespace qorvane::workflow::zrt {

inline constexpr size_t mailbox_capacity = 200;

struct MailMessage {
  std::string from;
  std::string text;
  double ts = 0;
};

/// False when the recipient's box is full; never waits.
bool zrt_send(const std::string& to, const std::string& from, const std::string& text);
/// The first message in the box of `name` from `from` (from anyone when empty), waiting at most
/// `timeout`; none when it runs out or `cancel` is set. Other senders' messages stay where they are.
std::optional<MailMessage> zrt_receive(const std::string& name, const std::string& from, Seconds timeout,
                                       const Event& cancel = {});
/// Empties the box, for an agent that takes over a name, so that no earlier run's mail reaches it.
void clear_mailbox(const std::string& name);
size_t mailbox_size(const std::string& name);

}  // namespace qorvane::workflow::zrt
