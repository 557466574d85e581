// ProjectInfo: the program's name and version.  Zutil re-exports them.
#pragma once

namespace ProjectInfo {

inline constexpr const char myName[] = "zintra";
inline constexpr const char myVersion[] = "2.50.0";
// Part of the peer protocol's version header: hosts must agree on it.
inline constexpr const char myMajorVersion[] = "2.50";
// The project's web address; empty until the project has one, and texts
// that would show it leave out their lines while it is.
inline constexpr const char webAddress[] = "";

}  // namespace ProjectInfo
