#pragma once

#include <string>
#include <string_view>

/// The text that goes into shells and comes out of them.
namespace qorvane::terminal {

/// Decodes the notation in which a model writes keys: `\n`, `\t`, `\r`, `\\`, `\0` and `\xHH`.
/// Any other backslash stays. What the command policy judges is the decoded text.
std::string decode_send_keys(std::string_view text);
/// The lines that such keys give a shell, for the policy to judge: Enter, Ctrl+C and Ctrl+U each begin a new one.
std::string typed_lines(std::string_view keys);
/// The command of a `shell.exec` call as it runs. Models sometimes put the tool's name in front of it.
std::string without_tool_name(std::string_view command);

/// Without control sequences (CSI) and operating-system commands (OSC); carriage returns stay.
std::string strip_control_sequences(std::string_view text);
/// Without the lines that wrap commands in a persistent shell, and without their echo.
std::string scrub_marker_noise(std::string_view text);
/// Terminal output as it would read on the screen: no escape sequences, and only the last state of
/// a line that was overwritten.
std::string clean_output(std::string_view bytes);

/// The lines that a prompt drawn as `text` takes beyond its last. A line break that ends it is that of the line typed
/// after it.
size_t prompt_line_breaks(std::string_view text);

/// The last non-blank line when it looks like an interactive question, else "".
std::string question_shaped_tail(std::string_view text);
/// Whether a prompt asks for a credential, so that the answer must not be echoed.
bool is_secret_prompt(std::string_view prompt);

}  // namespace qorvane::terminal
