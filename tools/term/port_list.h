// What --list and the 'list' command show: the COM ports of this machine,
// whether each can be opened now, and the configured devices, each judged by
// the rules OpenDevice applies.
#pragma once

#include <string>

#include "tools/term/far_end.h"

namespace term {

// The report, one line per port and per device.
std::string ListPortsAndDevices(const FarEnd& farEnd);

// A configured device's settings, or why OpenDevice refuses it; with probe,
// also whether its port can be had now.
std::string DescribeDevice(const std::string& deviceName, bool probe);

// Whether a Claim would trace the port, where, with what limit and whether
// with data bytes, for a driver whose first handle is deviceName's (null:
// for every port), or why not.
std::string DescribeTrace(const char* deviceName);

// Whether a port can be had now. A port that a program holds through the
// library is seen by its named mutex and not opened at all; any other port is
// opened for an instant and closed.
std::string ProbePort(const std::string& portName);

}  // namespace term
