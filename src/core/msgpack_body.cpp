/*
 * Converts a body between JSON text and MessagePack, in both directions by way of a Tree of
 * index-linked nodes whose root is node 0. Going to MessagePack, read_json fills the tree from
 * reader tokens and write_msgpack walks it; coming back, msgpack::parse calls into TreeBuilder and
 * write_json walks the result. The two trees hold maps differently: from JSON a member's key sits
 * in its value's `key` field, while from MessagePack keys and values are alternating sibling
 * nodes. Each writer therefore fits only the tree of its own direction. Both sort map entries by
 * key and keep the last of any repeats, and both entry points turn standard exceptions into error
 * results.
 */
#include "core/msgpack_body.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include <msgpack.hpp>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/utf8.h"

namespace tessark {

namespace {

// Stands for "no node" in links and parents. Zero cannot do that job, because it is the index of
// the root.
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// Both directions go through a flat tree: object keys must be sorted before anything of the object
// is written, and a flat tree walked with explicit stacks lets no document drive recursion.
enum class NodeKind : uint8_t { Nil, Boolean, Unsigned, Signed, Float, String, Array, Map };

// One value of the document; `kind` says which of the value fields counts. Children form a singly
// linked list: `first` and `last` are the ends of a container's own list, and `next` leads to the
// following sibling. Links are indices rather than pointers because the vector moves its nodes as
// it grows.
struct Node {
  NodeKind kind = NodeKind::Nil;
  bool boolean = false;
  uint64_t u64 = 0;
  int64_t i64 = 0;
  double f64 = 0.0;
  std::string text;  // String value; for a member of a JSON object also see `key`
  std::string key;   // JSON object members only
  uint32_t first = kNone;
  uint32_t last = kNone;
  uint32_t next = kNone;
};

class Tree {
 public:
  std::vector<Node> nodes;

  // Appends a node as the last child of `parent` (kNone: the root).
  uint32_t add(Node node, uint32_t parent) {
    const auto index = static_cast<uint32_t>(nodes.size());
    nodes.push_back(std::move(node));
    if (parent != kNone) {
      // Taken after push_back, since growing the vector would leave an earlier reference dangling.
      Node& p = nodes[parent];
      if (p.last == kNone) {
        p.first = index;
      } else {
        // `last` makes appending constant time. With children 1 and 2 under node 0, node 0 has
        // first 1 and last 2, and node 1 has next 2.
        nodes[p.last].next = index;
      }
      p.last = index;
    }
    return index;
  }

  // Returns the direct children in document order; the caller may reorder this copy without
  // touching the links.
  std::vector<uint32_t> children(uint32_t index) const {
    std::vector<uint32_t> out;
    for (uint32_t c = nodes[index].first; c != kNone; c = nodes[c].next) out.push_back(c);
    return out;
  }
};

// Sorted by key, keeping only the last entry of each repeated key.
template <typename KeyOf>
void sort_entries(std::vector<uint32_t>& entries, KeyOf key_of) {
  // Stability matters: equal keys stay in document order, so the last of a run is the latest one
  // written. std::string compares as unsigned bytes, which gives ascending byte order.
  std::stable_sort(entries.begin(), entries.end(),
                   [&](uint32_t a, uint32_t b) { return key_of(a) < key_of(b); });
  size_t out = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    // An entry is dropped when the one after it has the same key. Entries b=1, a=2, b=3 sort to
    // a=2, b=1, b=3 and end as a=2, b=3. `out` never passes `i`, so no unread entry is
    // overwritten.
    if (i + 1 < entries.size() && key_of(entries[i]) == key_of(entries[i + 1])) continue;
    entries[out++] = entries[i];
  }
  entries.resize(out);
}

// ---- JSON text to MessagePack -------------------------------------------------------------------

struct StringSink {
  std::string& out;
  void write(const char* data, size_t size) { out.append(data, size); }
};

std::string json_error_text(const json::Error& e) { return e.positioned() ? e.text() : e.message; }

// Builds the tree in one pass, with `open` as the path from the root to the innermost unfinished
// container. A value becomes a child of the back of `open`, and a container is then pushed so that
// what follows lands inside it.
Result<Tree> read_json(std::string_view text) {
  const auto invalid = [](std::string reason) {
    return fail(TessarkError::internal("msgpack encode: invalid JSON body: " + reason));
  };
  json::Reader reader(text);
  Tree tree;
  std::vector<uint32_t> open;  // containers being filled
  std::string pending_key;
  for (;;) {
    auto token = reader.next();
    if (!token) return invalid(json_error_text(token.error()));
    if (token->kind == json::TokenKind::End) break;
    if (token->kind == json::TokenKind::EndObject || token->kind == json::TokenKind::EndArray) {
      open.pop_back();
      continue;
    }
    // The reader lets bytes that are not UTF-8 through inside strings, so keys and string values
    // are checked here.
    if ((token->kind == json::TokenKind::Key || token->kind == json::TokenKind::String) &&
        !utf8::is_valid(token->text)) {
      const json::Position at = reader.position();
      return invalid("invalid unicode code point at line " + std::to_string(at.line) + " column " +
                     std::to_string(at.column));
    }
    if (token->kind == json::TokenKind::Key) {
      // Copied because the token's text is valid only until the next call to next().
      pending_key.assign(token->text);
      continue;
    }
    Node node;
    switch (token->kind) {
      case json::TokenKind::BeginObject: node.kind = NodeKind::Map; break;
      case json::TokenKind::BeginArray: node.kind = NodeKind::Array; break;
      case json::TokenKind::String:
        node.kind = NodeKind::String;
        node.text.assign(token->text);
        break;
      case json::TokenKind::Number: {
        const json::Number& n = token->number;
        if (n.cls == json::NumberClass::Unsigned) {
          node.kind = NodeKind::Unsigned;
          node.u64 = n.u64;
        } else if (n.cls == json::NumberClass::Signed) {
          node.kind = NodeKind::Signed;
          node.i64 = n.i64;
        } else {
          node.kind = NodeKind::Float;
          node.f64 = n.f64;
        }
        break;
      }
      case json::TokenKind::True:
      case json::TokenKind::False:
        node.kind = NodeKind::Boolean;
        node.boolean = token->kind == json::TokenKind::True;
        break;
      default: node.kind = NodeKind::Nil; break;
    }
    const uint32_t parent = open.empty() ? kNone : open.back();
    // The key is attached as soon as its value begins, before a nested object can replace it: in
    // {"a":{"b":1}} the inner map node takes "a" before "b" is read. Array elements and the root
    // keep an empty key.
    if (parent != kNone && tree.nodes[parent].kind == NodeKind::Map) node.key = std::move(pending_key);
    // Saved first, because `node` is moved from on the next line.
    const NodeKind kind = node.kind;
    const uint32_t index = tree.add(std::move(node), parent);
    if (kind == NodeKind::Map || kind == NodeKind::Array) open.push_back(index);
  }
  return tree;
}

// msgpack-cxx packs integral doubles as integers; a JSON number with a fraction or exponent stays
// a float64.
void write_float64(std::string& out, double value) {
  // Marker 0xcb, then the eight bytes of the double from the highest down, whatever the machine's
  // byte order: 1.0 becomes cb 3f f0 and six zero bytes.
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  out += static_cast<char>(0xcb);
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((bits >> shift) & 0xFF);
}

// MessagePack lengths are 32-bit; the exception stays inside json_to_msgpack.
uint32_t length32(size_t size) {
  if (size > std::numeric_limits<uint32_t>::max()) throw std::length_error("length exceeds 4294967295");
  return static_cast<uint32_t>(size);
}

// Writes the tree depth first, with one Frame for each container still being written. MessagePack
// has no closing marker, so an element count must be right when its header goes out.
void write_msgpack(const Tree& tree, std::string& out) {
  StringSink sink{out};
  msgpack::packer<StringSink> pk(sink);
  struct Frame {
    std::vector<uint32_t> items;
    size_t pos = 0;
    bool is_map = false;
  };
  std::vector<Frame> stack;
  const auto write_value = [&](uint32_t index) {
    const Node& n = tree.nodes[index];
    switch (n.kind) {
      case NodeKind::Nil: pk.pack_nil(); break;
      case NodeKind::Boolean: n.boolean ? pk.pack_true() : pk.pack_false(); break;
      // The packer picks the shortest form that holds the value, so 1 takes one byte in spite of
      // the 64-bit name.
      case NodeKind::Unsigned: pk.pack_uint64(n.u64); break;
      case NodeKind::Signed: pk.pack_int64(n.i64); break;
      case NodeKind::Float: write_float64(out, n.f64); break;
      case NodeKind::String:
        pk.pack_str(length32(n.text.size()));
        pk.pack_str_body(n.text.data(), length32(n.text.size()));
        break;
      case NodeKind::Array:
      case NodeKind::Map: {
        Frame f;
        f.items = tree.children(index);
        f.is_map = n.kind == NodeKind::Map;
        if (f.is_map) {
          // Must run before pack_map, because dropping repeats changes the count: {"a":1,"a":2} is
          // written as a map of one entry with the value 2.
          sort_entries(f.items, [&](uint32_t c) -> const std::string& { return tree.nodes[c].key; });
          pk.pack_map(length32(f.items.size()));
        } else {
          pk.pack_array(length32(f.items.size()));
        }
        stack.push_back(std::move(f));
        break;
      }
    }
  };
  // A scalar root leaves the stack empty, so the loop below does not run.
  write_value(0);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.pos == top.items.size()) {
      stack.pop_back();
      continue;
    }
    const uint32_t index = top.items[top.pos++];
    if (top.is_map) {
      const std::string& key = tree.nodes[index].key;
      pk.pack_str(length32(key.size()));
      pk.pack_str_body(key.data(), length32(key.size()));
    }
    write_value(index);  // may grow `stack`; `top` is not used after this
  }
}

// ---- MessagePack to JSON text -------------------------------------------------------------------

// Builds the tree while msgpack-cxx parses. Nodes are appended as values arrive, never sized from
// the counts a document declares, so a short hostile header cannot make a large allocation.
class TreeBuilder {
 public:
  Tree tree;
  std::optional<std::string> error;

  bool visit_nil() { return add(Node{}); }
  bool visit_boolean(bool v) {
    Node n;
    n.kind = NodeKind::Boolean;
    n.boolean = v;
    return add(std::move(n));
  }
  bool visit_positive_integer(uint64_t v) {
    Node n;
    n.kind = NodeKind::Unsigned;
    n.u64 = v;
    return add(std::move(n));
  }
  bool visit_negative_integer(int64_t v) {
    Node n;
    n.kind = NodeKind::Signed;
    n.i64 = v;
    return add(std::move(n));
  }
  // Widening is exact, but the JSON then shows the digits of the double: a float32 0.1 is printed
  // as 0.10000000149011612.
  bool visit_float32(float v) { return visit_float64(static_cast<double>(v)); }
  // NaN and infinities are accepted here and come out as null when format_double writes them.
  bool visit_float64(double v) {
    Node n;
    n.kind = NodeKind::Float;
    n.f64 = v;
    return add(std::move(n));
  }
  bool visit_str(const char* v, uint32_t size) {
    const std::string_view text(v, size);
    if (!utf8::is_valid(text)) return stop("string is not valid UTF-8");
    Node n;
    n.kind = NodeKind::String;
    n.text.assign(text);
    return add(std::move(n));
  }
  bool visit_bin(const char*, uint32_t) { return stop("binary data has no JSON form"); }
  bool visit_ext(const char*, uint32_t) { return stop("extension type has no JSON form"); }
  bool start_array(uint32_t) { return open(NodeKind::Array); }
  bool start_array_item() { return true; }
  bool end_array_item() { return true; }
  bool end_array() { return close(); }
  bool start_map(uint32_t) { return open(NodeKind::Map); }
  bool start_map_key() { return true; }
  // MessagePack allows any type as a key, but write_json uses the text of the key node. A
  // container used as a key has been closed by now, so the back of `open_` is the map again.
  bool end_map_key() {
    // The map's newest child is the key just read, whatever it contained.
    if (tree.nodes[tree.nodes[open_.back()].last].kind != NodeKind::String) return stop("map key is not a string");
    return true;
  }
  bool start_map_value() { return true; }
  bool end_map_value() { return true; }
  bool end_map() { return close(); }
  void parse_error(size_t, size_t error_offset) {
    error = "invalid marker byte at offset " + std::to_string(error_offset);
  }
  void insufficient_bytes(size_t, size_t) { error = "unexpected end of data"; }
  bool referenced() const { return false; }
  void set_referenced(bool) {}

 private:
  // Returning false from a visit makes msgpack::parse give up; the reason is kept for
  // msgpack_to_json to report.
  bool stop(std::string reason) {
    error = std::move(reason);
    return false;
  }
  // Values attach to the innermost open container, and a container then becomes the innermost one
  // itself until close() pops it.
  bool add(Node n) {
    const uint32_t parent = open_.empty() ? kNone : open_.back();
    const NodeKind kind = n.kind;
    const uint32_t index = tree.add(std::move(n), parent);
    if (kind == NodeKind::Array || kind == NodeKind::Map) open_.push_back(index);
    return true;
  }
  bool open(NodeKind kind) {
    // `open_` does not yet include the new container, hence the + 1. With a limit of L, at most L
    // - 1 containers can be open at once; the next one is refused.
    if (open_.size() + 1 >= kMsgpackNestingLimit) return stop("depth limit exceeded");
    Node n;
    n.kind = kind;
    return add(std::move(n));
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  std::vector<uint32_t> open_;
};

// Walks the tree like write_msgpack, but sends tokens to the writer, which also needs an explicit
// end for each container.
void write_json(const Tree& tree, json::Writer& w) {
  struct Frame {
    std::vector<uint32_t> items;  // maps: the key nodes, each followed by its value in the tree
    size_t pos = 0;
    bool is_map = false;
  };
  std::vector<Frame> stack;
  const auto write_value = [&](uint32_t index) {
    const Node& n = tree.nodes[index];
    switch (n.kind) {
      case NodeKind::Nil: w.null(); break;
      case NodeKind::Boolean: w.boolean(n.boolean); break;
      case NodeKind::Unsigned: w.unsigned_integer(n.u64); break;
      case NodeKind::Signed: w.integer(n.i64); break;
      case NodeKind::Float: w.number(n.f64); break;
      case NodeKind::String: w.string(n.text); break;
      case NodeKind::Array: {
        Frame f;
        f.items = tree.children(index);
        w.begin_array();
        stack.push_back(std::move(f));
        break;
      }
      case NodeKind::Map: {
        Frame f;
        f.is_map = true;
        const std::vector<uint32_t> all = tree.children(index);
        // Children alternate key, value, key, value, so the even ones are the keys. For b:1, a:2
        // the list is b, 1, a, 2 and `items` becomes b, a.
        for (size_t i = 0; i + 1 < all.size(); i += 2) f.items.push_back(all[i]);
        // Sorting moves indices, not links, so each key node still has its own value as `next`,
        // and dropping a repeated key drops its value with it.
        sort_entries(f.items, [&](uint32_t k) -> const std::string& { return tree.nodes[k].text; });
        w.begin_object();
        stack.push_back(std::move(f));
        break;
      }
    }
  };
  write_value(0);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.pos == top.items.size()) {
      top.is_map ? w.end_object() : w.end_array();
      stack.pop_back();
      continue;
    }
    uint32_t index = top.items[top.pos++];
    if (top.is_map) {
      w.key(tree.nodes[index].text);
      // Steps from the key node to its value, the sibling added right after it.
      index = tree.nodes[index].next;
    }
    write_value(index);  // may grow `stack`; `top` is not used after this
  }
}

}  // namespace

// Syntax and UTF-8 errors come back as results from read_json; the catch is for what is thrown,
// such as an oversized length from length32 or a failed allocation.
Result<std::string> json_to_msgpack(std::string_view json) {
  try {
    auto tree = read_json(json);
    if (!tree) return fail(std::move(tree.error()));
    std::string out;
    write_msgpack(*tree, out);
    return out;
  } catch (const std::exception& e) {
    return fail(TessarkError::internal(std::string("msgpack encode: ") + e.what()));
  }
}

Result<std::string> msgpack_to_json(std::string_view bytes) {
  TreeBuilder builder;
  size_t consumed = 0;
  try {
    const bool ok = msgpack::parse(bytes.data(), bytes.size(), consumed, builder);
    if (!ok) {
      return fail(TessarkError::internal("msgpack decode: " + builder.error.value_or("invalid data")));
    }
  } catch (const std::exception& e) {
    return fail(TessarkError::internal(std::string("msgpack decode: ") + e.what()));
  }
  // parse stops after one complete value and succeeds even if bytes remain, so leftovers are
  // rejected here: for the bytes 01 02 it consumes 1 and reports 1 trailing.
  if (consumed < bytes.size()) {
    return fail(TessarkError::internal("msgpack decode: " + std::to_string(bytes.size() - consumed) +
                                       " trailing bytes (consumed " + std::to_string(consumed) + "/" +
                                       std::to_string(bytes.size()) + ")"));
  }
  try {
    json::Writer w;
    // A successful parse has delivered one whole value, so node 0 exists.
    write_json(builder.tree, w);
    return w.take();
  } catch (const std::exception& e) {
    return fail(TessarkError::internal(std::string("msgpack decode: json serialize: ") + e.what()));
  }
}

}  // namespace tessark
