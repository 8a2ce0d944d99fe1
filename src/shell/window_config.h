#pragma once

// WindowConfig is the fixed window and web content configuration the host hands to the
// window shell's run(): the one installer window and the security policy of the page. It is
// a constant built into the executable (app/window_config.cpp holds the value); nothing
// here is read at run time.

#include <string>

namespace zarn::shell {

struct WindowConfig {
    std::string label = "main";
    std::string title = "Zarn";
    int width = 880;             // logical pixels
    int height = 620;
    int min_width = 720;
    int min_height = 520;
    bool visible_when_created = false; // the setup step shows it
    bool resizable = true;
    bool zoom_hotkeys = false;
    bool private_browsing = false;
    // The page's content security policy, without the shell's own IPC origin and without the
    // carried page's script hash, which the shell appends when it serves the page.
    std::string content_security_policy = "default-src 'self'; img-src 'self' data:; style-src 'self' "
                                          "'unsafe-inline'; script-src 'self'; font-src 'self' data:; "
                                          "connect-src 'self' ipc:";
};

} // namespace zarn::shell
