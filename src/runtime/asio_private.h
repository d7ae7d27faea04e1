#pragma once

#include <asio/version.hpp>

// What reads members asio keeps private was written against this version's scheduler, reactor and
// coroutine frames: another version must be checked before it is let through.
static_assert(ASIO_VERSION == 102201, "tessark relies on the internals of asio 1.22.1");

namespace tessark::asio_private {

// The standard's way to name a private member: access is not checked in an explicit
// instantiation's arguments. A tag of this namespace declares `friend type member_of(Tag);`, and
// `template struct Expose<Tag, &Class::member>;` defines it.
template <class Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type member_of(Tag) { return Member; }
};

}  // namespace tessark::asio_private
