#pragma once

namespace platform {

// Posted by the host (or a test) when memory runs short; holders of caches and idle devices let them go.
inline constexpr const char* kApplicationDidReceiveMemoryWarningNotification =
    "ApplicationDidReceiveMemoryWarningNotification";

} // namespace platform
