// How the console reaches Tarnwick.dll: linked in (the sim build) or loaded
// from the DLL at run time (Windows), the way a device service finds it.
#pragma once

#include <cstdint>
#include <string>

#include "include/tarnwick.h"

namespace term {

class Library {
public:
    Library();
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // False with a reason when the DLL or one of its exports is missing.
    bool Load(std::string* error);
    int32_t Connect(PortEventSink* sink, PortDriver** driver);
    int32_t Register();
    int32_t Unregister();
    // Which library this is: version and, where it is loaded, its file.
    std::string Description() const;

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace term
