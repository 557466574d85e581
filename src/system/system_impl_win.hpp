// What the Windows back ends (System_impl, Lwt_unix_impl) share beyond
// System_impl's seam.  Windows only.
#pragma once

namespace System_impl {

// The error kind (an errno value) of a Win32 or Winsock error code; a code
// without one is kept as an unnamed number.
int errnoOfWin32(unsigned long code);

}  // namespace System_impl
