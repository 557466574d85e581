// Uigtk2, profiles: the dialogs that create, edit and choose profiles, and
// the logic behind them that needs no display.
//
// Sources:
//   uigtk2_prefedit.cpp   the editor of one preference's values
//   uigtk2_prefdoc.cpp    a preference's documentation, rendered
//   uigtk2_profedit.cpp   the profile editor and "Add a Preference"
//   uigtk2_assistant.cpp  the profile creation assistant
//   uigtk2_chooser.cpp    the profile list, shortcut digits and the chooser
//
// Every profile these write goes through Profilefile (a temporary file moved
// into place); a value holding a line break is refused there.
#pragma once

#include <gtk/gtk.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zbase/prefs.hpp"

namespace Uigtk2 {

// ================================================================ one preference's values

// "boolean", "integer", "text", "text list", "custom" or "unknown".
std::string nameOfType(Prefs::PrefKind k);
// The values a newly added preference starts with.
std::vector<std::string> defaultValue(Prefs::PrefKind k);
// Whether the kind holds one value per profile line, as a list.
bool isListKind(Prefs::PrefKind k);
// Whether the boolean editor opens on "_True".
bool initiallyTrue(const std::vector<std::string>& values);

// The modal "Edit the Preference" dialog; the edited values on OK, nothing
// when cancelled or closed.  Single-valued kinds need at least one value.
std::optional<std::vector<std::string>> editPreference(GtkWindow* parent, const std::string& name,
                                                       Prefs::PrefKind kind, const std::vector<std::string>& values);

// A GtkEntry that keeps a pasted text on one line.
GtkWidget* singleLineEntry();

// child indented from the left, as the profile dialogs set a body under its
// heading.
GtkWidget* indented(GtkWidget* child);

// ================================================================ documentation

// The documentation notation turned into the pane's mark-up ("<tt>", "<i>"
// and the five entities).
std::string formatDoc(const std::string& doc);
// The tags of a text view's buffer by mark-up name.
using TagTable = std::vector<std::pair<std::string, GtkTextTag*>>;
// Replaces the view's text with the rendered mark-up.
void insertMarkup(const TagTable& tags, GtkTextView* view, const std::string& markup);
// The pieces of rendered mark-up: each text with the names of the open
// elements, outermost first (what insertMarkup applies, without GTK+).
std::vector<std::pair<std::string, std::vector<std::string>>> markupPieces(const std::string& markup);

// Builds the documentation pane, packs it, and returns its updater: a
// preference name to show, or nothing to clear it.
using DocUpdater = std::function<void(const std::optional<std::string>&)>;
DocUpdater documentPreference(const std::function<void(GtkWidget*)>& packing);

// ================================================================ profile editor

// The values joined with ", ", made displayable.
std::string formatValue(const std::vector<std::string>& values);
// The values a profile's lines keep for a kind (nothing: no row).
std::vector<std::string> normalizeValue(Prefs::PrefKind k, const std::vector<std::string>& values);

struct PrefRow {
  std::string name;  // canonical
  Prefs::PrefKind kind;
  std::vector<std::string> values;
  bool operator==(const PrefRow&) const = default;
};
// The editor's rows for a profile's entries: aliases under their canonical
// names, sorted by name, one row per name that keeps a value.
std::vector<PrefRow> profileRows(const std::vector<Prefs::ProfileEntry>& entries);
// The text the editor writes for its rows; Util::Transient when a value
// holds a line break.
std::string profileText(const std::vector<PrefRow>& rows);
// Writes the rows as the profile's new text (Profilefile).
void saveProfileRows(const std::string& profile, const std::vector<PrefRow>& rows);

// The names "Add a Preference" offers: all visible ones, or the short list.
std::vector<std::string> addablePreferences(bool all);

void editProfile(GtkWindow* parent, const std::string& profile);
std::optional<std::string> addPreference(GtkWindow* parent);

// ================================================================ creation assistant

enum class ConnectionKind { Local, SSH, RSH, SOCKET };

struct NewProfile {
  std::string name;
  std::string description;
  ConnectionKind kind = ConnectionKind::Local;
  std::string host, user, port;
  bool compression = true;
  std::string firstDir, secondDir;
  bool fat = false;
};

bool nonEmpty(const std::string& s);
bool isInteger(const std::string& s);
std::string noneToEmpty(const std::optional<std::string>& s);
// A name that can be the file name of a profile in the state directory.
bool validProfileName(const std::string& name);
// The pages' complete flags (2 to 4); existing: a profile of that name exists.
bool descriptionComplete(const std::string& name, bool existing);
bool connectionComplete(ConnectionKind k, const std::string& host, const std::string& port);
bool directoriesComplete(ConnectionKind k, const std::string& first, const std::string& second);
// The kind's description, requirement and instruction texts.
std::string kindDescription(ConnectionKind k);
std::string kindRequirement(ConnectionKind k);
std::string kindInstruction(ConnectionKind k);
// The new profile's text; Util::Transient when a value holds a line break.
std::string newProfileText(const NewProfile& p);

// The modal assistant; the new profile's name, or nothing.
std::optional<std::string> createProfile(GtkWindow* parent);

// ================================================================ profile chooser

// A profile's roots and its label.
struct profileInfo {
  std::vector<std::string> roots;
  std::optional<std::string> label;
  bool operator==(const profileInfo&) const = default;
};
using ProfileSlot = std::optional<std::pair<std::string, profileInfo>>;

std::vector<std::pair<std::string, profileInfo>>& profileList();
std::array<ProfileSlot, 10>& profileKeymap();

// Rebuilds both from the state directory.
void scanProfiles();
// Binds the digit of `key` to the profile; Util::Fatal for a key that is no
// digit 0-9 or a digit already bound.
void provideProfileKey(const std::string& file, const std::string& key, const std::string& profile,
                       const profileInfo& info);

// The modal "Profile Selection"; the chosen name or nothing.  quit: the
// cancelling button is "gtk-quit" (at start-up), else "gtk-cancel".
std::optional<std::string> getProfile(bool quit);

}  // namespace Uigtk2
