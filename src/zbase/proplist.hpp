// Proplist: a small map from registered keys to values whose type is fixed
// per key.  A module registers its key once, at start-up, and is then the
// only one that can store or read values under it.
//
// Lists are values: add returns a new list and leaves its argument as it
// was, so an old list can be kept cheaply (values are shared, never copied).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "zbase/errors.hpp"
#include "zbase/util.hpp"

class Proplist {
 public:
  // A registered key; only register_ makes one, so every value stored under
  // a name has the key's type.
  template <typename T>
  class Key {
   public:
    const std::string& name() const { return name_; }

   private:
    friend class Proplist;
    explicit Key(std::string name) : name_(std::move(name)) {}
    std::string name_;
  };

  // The key for name.  A name can be registered once per process; a second
  // time raises Util::Fatal "Property lists: <name> already registered!".
  template <typename T>
  static Key<T> register_(const std::string& name) {
    registerName(name);
    return Key<T>(name);
  }

  static Proplist empty() { return Proplist(); }

  // l with value stored under k (replacing any earlier value); l unchanged.
  template <typename T>
  static Proplist add(const Key<T>& k, T value, const Proplist& l) {
    Proplist r = l;
    r.map_[k.name_] = std::make_shared<const T>(std::move(value));
    return r;
  }

  // The value under k; NotFound when there is none.
  template <typename T>
  static T find(const Key<T>& k, const Proplist& l) {
    auto it = l.map_.find(k.name_);
    if (it == l.map_.end()) throw NotFound();
    return *static_cast<const T*>(it->second.get());
  }

  template <typename T>
  static bool mem(const Key<T>& k, const Proplist& l) {
    return l.map_.count(k.name_) != 0;
  }

 private:
  static void registerName(const std::string& name);
  Util::StringMap<std::shared_ptr<const void>> map_;
};
