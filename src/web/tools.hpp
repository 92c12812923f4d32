#pragma once

/// The model's tools of the web, the browser, saved logins, the password vault and media.
namespace qorvane::web {

void register_web_tools();

}  // namespace qorvane::web
