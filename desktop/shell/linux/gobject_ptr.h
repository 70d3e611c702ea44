// Owning pointers for GLib's reference-counted objects and its allocated
// texts, so every early return gives them back.
#pragma once

#include <glib-object.h>

#include <memory>

namespace velora::gtkshell {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
class GObjectPtr : public std::unique_ptr<T, GObjectUnref> {
 public:
  using std::unique_ptr<T, GObjectUnref>::unique_ptr;
  explicit operator bool() const { return this->get() != nullptr; }
};

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e != nullptr) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

}  // namespace velora::gtkshell
