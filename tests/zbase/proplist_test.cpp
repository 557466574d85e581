/*
 * Checks typed property lists: a key is registered once with its value type, lists are built by
 * adding a key and value to an existing list, and values are looked up by key. add returns a new
 * list and leaves its argument as it was, so the tests compare earlier lists with later ones.
 */
#include <gtest/gtest.h>

#include "zbase/proplist.hpp"

namespace {

// Names are registered once per process, so each test uses its own.

TEST(Proplist, AddFindMem) {
  auto count = Proplist::register_<int>("test.count");
  auto label = Proplist::register_<std::string>("test.label");
  EXPECT_EQ(count.name(), "test.count");

  Proplist l = Proplist::add(label, std::string("x"), Proplist::add(count, 3, Proplist::empty()));
  EXPECT_TRUE(Proplist::mem(count, l));
  EXPECT_EQ(Proplist::find(count, l), 3);
  EXPECT_EQ(Proplist::find(label, l), "x");

  // Adding a key that is already present replaces its value in the result and keeps the other
  // keys.
  Proplist replaced = Proplist::add(count, 4, l);
  EXPECT_EQ(Proplist::find(count, replaced), 4);
  EXPECT_EQ(Proplist::find(label, replaced), "x");

  EXPECT_FALSE(Proplist::mem(count, Proplist::empty()));
  EXPECT_THROW(Proplist::find(count, Proplist::empty()), NotFound);
}

TEST(Proplist, ListsAreValues) {
  auto a = Proplist::register_<int>("test.values.a");
  auto b = Proplist::register_<int>("test.values.b");
  Proplist original = Proplist::add(a, 1, Proplist::empty());
  Proplist copy = original;
  Proplist extended = Proplist::add(b, 2, copy);
  Proplist changed = Proplist::add(a, 9, copy);
  EXPECT_FALSE(Proplist::mem(b, original));
  EXPECT_FALSE(Proplist::mem(b, copy));
  EXPECT_EQ(Proplist::find(a, original), 1);
  EXPECT_EQ(Proplist::find(a, copy), 1);
  EXPECT_EQ(Proplist::find(b, extended), 2);
  EXPECT_EQ(Proplist::find(a, changed), 9);
}

TEST(Proplist, RegisteringTwiceIsFatal) {
  Proplist::register_<int>("test.twice");
  try {
    // The second call asks for another type, so the name alone decides the clash.
    Proplist::register_<std::string>("test.twice");
    FAIL() << "no error";
  } catch (const Util::Fatal& f) {
    EXPECT_EQ(f.text, "Property lists: test.twice already registered!");
  }
}

}  // namespace
