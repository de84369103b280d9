// Which ports the updater accepts, and how the guard logs them.
#include "midi_ports.h"

#include <gtest/gtest.h>

namespace {

TEST(PortGuard, FilterPrefersTheDeviceAndFallsBackToThePartner)
{
    UpdaterSettings settings;
    settings.deviceIdText = "vid_2f3a&pid_0102";
    settings.partnerIdText = "vid_2f3a&pid_0155";
    struct Case {
        const char* name;
        std::vector<PortDescription> ports;
        std::vector<bool> accepted;
    };
    const Case cases[] = {
        {"device by name and id",
         {{"Lumo i2", "x"}, {"MIDIIN2 (Lumo i2)", "y"}, {"Other", "\\\\?\\usb#vid_2f3a&pid_0102&mi_03#a\\global-3"}, {"VIRAD", "z"}},
         {true, true, true, false}},
        {"partner only when no device port",
         {{"VIRAD", "a"}, {"Other", "\\\\?\\usb#vid_2f3a&pid_0155#b"}, {"Synth", "c"}},
         {true, true, false}},
        {"names are case-sensitive, device paths are not",
         {{"lumo I2", "x"}, {"Synth", "\\\\?\\USB#VID_2F3A&PID_0102#b"}, {"VIRAD", "v"}},
         {false, true, false}},
        {"nothing", {{"Synth", "s"}}, {false}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(filterUpdatePorts(c.ports, settings), c.accepted) << c.name;
    }
}

TEST(PortGuard, LogsOneLinePerPort)
{
    std::vector<std::string> lines;
    UpdaterSettings settings;
    settings.log = [&](const std::string& l) { lines.push_back(l); };
    logPortGuard(settings, "STC out", {{"Lumo i2", "id1"}, {"Synth", "id2"}}, {true, false});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "PortGuard STC out [0] OK    Lumo i2 [id1]");
    EXPECT_EQ(lines[1], "PortGuard STC out [1] skip  Synth [id2]");
}

}  // namespace
