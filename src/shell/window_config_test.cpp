/*
 * Checks two WindowConfig defaults: that the compiled-in icon is 16 x 16 RGBA with clear corners
 * and an opaque centre, and that identity.version appears verbatim as FileVersion and
 * ProductVersion in the Windows resource script.
 */
#include "shell/window_config.h"

#include "testing/fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace zarn::shell {
namespace {

std::uint8_t alpha_at(std::string_view rgba, int x, int y)
{
    // Pixels are four bytes in rows of window_icon_size, alpha last; (8, 8) reads byte (8 * 16 +
    // 8) * 4 + 3 = 547.
    return static_cast<std::uint8_t>(rgba[static_cast<std::size_t>((y * window_icon_size + x) * 4 + 3)]);
}

TEST(WindowConfig, CarriesTheRenderedWindowIconAsSixteenBySixteenRgba)
{
    auto const icon = WindowConfig {}.icon_rgba;
    // 16 * 16 pixels * 4 bytes = 1024.
    ASSERT_EQ(icon.size(), 1024u);
    // The rounded square: clear in its corners, opaque in the middle.
    EXPECT_EQ(alpha_at(icon, 0, 0), 0);
    EXPECT_EQ(alpha_at(icon, 15, 15), 0);
    EXPECT_EQ(alpha_at(icon, 8, 8), 255);
}

TEST(WindowConfig, IdentityVersionIsTheExecutablesVersionInformation)
{
    auto const resources =
        zarn::testing::read_file(std::filesystem::path(ZARN_SOURCE_DIR) / "src/platform/win32/zarn-setup.rc");
    auto const version = WindowConfig {}.identity.version;
    // Whole VALUE lines are searched, so the version string must match exactly.
    EXPECT_NE(resources.find("VALUE \"FileVersion\", \"" + version + "\""), std::string::npos);
    EXPECT_NE(resources.find("VALUE \"ProductVersion\", \"" + version + "\""), std::string::npos);
}

} // namespace
} // namespace zarn::shell
