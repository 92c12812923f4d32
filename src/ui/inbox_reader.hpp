#pragma once

#include <string>

#include "ui/browser/records.hpp"
#include "ui/inbox.hpp"

/// Showing the inbox. Printing a message never marks it read; opening it in the reader does.
namespace qorvane::ui {

/// `position` counts from 1.
void print_message(const MailItem& item, size_t position);
void print_messages();

/// The full-screen reader, which starts on the message with that key, or else on the first.
BrowserOptions inbox_reader(const std::string& first_key = {});
/// Runs the reader. It never ends the session: when it fails, the list is printed instead.
void show_mailbox(const std::string& first_key = {});

}  // namespace qorvane::ui
