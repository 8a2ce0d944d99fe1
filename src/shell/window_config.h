#pragma once

// WindowConfig is the fixed configuration the host hands to the window shell's run(): who the
// application is, the one installer window, its icon and the security policy of the page. The
// defaults below are the value; nothing here is read at run time. Every window setting not
// named here keeps the window shell's default.

#include "shell/window_icon.h"

#include <string>
#include <string_view>

namespace zarn::shell {

struct AppIdentity {
    std::string product_name = "Zarn";
    // The project's version, also the executable's file and product version.
    std::string version = ZARN_VERSION;
    std::string identifier = "com.zarn.setup";
    std::string package_name = "zarn-bootstrap";
    std::string description = "Zarn Setup — signed installer that drives scripts/install.ps1";
    std::string authors = "Zarn Setup developers";
};

struct WindowConfig {
    AppIdentity identity;

    std::string label = "main";
    std::string title = "Zarn";
    std::string page = "index.html"; // the carried page, at the application's own origin
    int width = 880;                 // logical pixels
    int height = 620;
    int min_width = 720; // no maximum size
    int min_height = 520;
    bool centred = true;
    bool visible_when_created = false; // the setup step shows it
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true; // the native title bar and frame
    bool shadow = true;
    bool focus_when_shown = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool skip_taskbar = false;
    bool content_protected = false;
    bool zoom_hotkeys = false;
    bool private_browsing = false;
    // window_icon_size x window_icon_size pixels of 8-bit RGBA.
    std::string_view icon_rgba = window_icon_rgba();

    // The page's content security policy, without the shell's own IPC origin and without the
    // carried page's script hash, which the shell appends when it serves the page.
    std::string content_security_policy = "default-src 'self'; img-src 'self' data:; style-src 'self' "
                                          "'unsafe-inline'; script-src 'self'; font-src 'self' data:; "
                                          "connect-src 'self' ipc:";
};

} // namespace zarn::shell
