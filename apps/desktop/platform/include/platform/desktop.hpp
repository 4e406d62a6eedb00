#pragma once
// The desktop around the application: monitors, windows, screen capture, theme and the
// user-interface language. This file grows with the shell; the language is here first.

#include <string>

namespace tolvera::platform {

// The first of the user's preferred interface languages as a language tag in the form
// "pt-BR"; "en-US" when the system names none. Asks the system on every call.
// Linux: the first usable entry of LANGUAGE, LC_ALL, LC_MESSAGES, LANG, without codeset or
// modifier ("pt_BR.UTF-8" gives "pt-BR"); "C" and "POSIX" name no language.
std::string os_ui_language();

}  // namespace tolvera::platform
