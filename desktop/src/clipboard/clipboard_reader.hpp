// Reads the text on the system clipboard through GTK.
//
// `read_clipboard_text` asks the clipboard's owner for its targets and then
// for its text, without blocking the main loop; `done` gets the text as UTF-8
// cut at its first NUL, or nothing when there is no text, the clipboard
// cannot be read, or the owner marks the text as secret (a password manager's
// "x-kde-passwordManagerHint" target holding "secret", or offers the mark and
// cannot give it). The targets are asked again after the text, so a secret
// that took the clipboard between the two requests is not kept either.
//
// Thread safety: main thread only; `done` runs on the main thread, once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velquin::clipboard {

inline constexpr std::string_view kSecretHintTarget = "x-kde-passwordManagerHint";

void read_clipboard_text(std::function<void(std::optional<std::string>)> done);

}  // namespace velquin::clipboard
