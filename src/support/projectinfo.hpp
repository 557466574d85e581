// ProjectInfo: the program's name and version.  Zutil re-exports them.
#pragma once

namespace ProjectInfo {

inline constexpr const char myName[] = "zintra";
inline constexpr const char myVersion[] = "2.50.0";
// Part of the peer protocol's version header: hosts must agree on it.
inline constexpr const char myMajorVersion[] = "2.50";

}  // namespace ProjectInfo
