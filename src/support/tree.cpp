/*
 * Keeps the throw out of the header, whose templates call it.
 */
#include "support/tree.hpp"

#include "zbase/errors.hpp"

namespace Tree::detail {

void invalidArgument(const char* operation) { throw InvalidArgument(operation); }

}  // namespace Tree::detail
