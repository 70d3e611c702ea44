#include "desktop/shell/linux/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>

#include "core/util/file.h"
#include "core/util/strings.h"
#include "desktop/ico.h"
#include "desktop/shell/linux/gobject_ptr.h"

// The indicator, with the XEmbed fallback made to behave like the Windows
// tray icon: the fallback's own left click (which opens the menu) is
// replaced by a double-click that calls onDoubleClick, and the icon carries
// the tooltip. The right click still opens the menu.
struct VeloraIndicator {
  AppIndicator parent;
};
struct VeloraIndicatorClass {
  AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(VeloraIndicator, velora_indicator, APP_INDICATOR_TYPE)

namespace velora::gtkshell {
namespace {

constexpr const char* kImplKey = "velora-tray";
constexpr const char* kIconPrefix = "velora-";
constexpr const char* kIconDirPrefix = "velora-tray-";
// The desktop's own icon when none of ours can be shown.
constexpr const char* kSystemIcon = "application-x-executable";

}  // namespace

struct Tray::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkStatusIcon* fallback = nullptr;  // owned by the indicator while it falls back
  TrayCallbacks callbacks;
  std::string tooltip;
  std::string iconDir;

  ~Impl() {
    if (indicator != nullptr) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_set_data(G_OBJECT(indicator), kImplKey, nullptr);
      g_object_unref(indicator);
    }
    if (menu != nullptr) gtk_widget_destroy(menu);
    if (!iconDir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(iconDir, ec);
    }
  }

  void applyTooltip() {
    app_indicator_set_title(indicator, tooltip.c_str());
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (fallback != nullptr) gtk_status_icon_set_tooltip_text(fallback, tooltip.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
};

namespace {

Tray::Impl* implOf(AppIndicator* indicator) {
  return static_cast<Tray::Impl*>(g_object_get_data(G_OBJECT(indicator), kImplKey));
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

gboolean onFallbackPress(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* indicator = static_cast<AppIndicator*>(data);
  Tray::Impl* impl = implOf(indicator);
  if (impl == nullptr || event->button != 1) return FALSE;
  if (event->type == GDK_2BUTTON_PRESS && impl->callbacks.onDoubleClick) impl->callbacks.onDoubleClick();
  return TRUE;
}

GtkStatusIcon* fallbackWithDoubleClick(AppIndicator* indicator) {
  GtkStatusIcon* icon = APP_INDICATOR_CLASS(velora_indicator_parent_class)->fallback(indicator);
  if (icon == nullptr) return icon;
  g_signal_handlers_disconnect_matched(icon, G_SIGNAL_MATCH_ID, g_signal_lookup("activate", GTK_TYPE_STATUS_ICON), 0,
                                       nullptr, nullptr, nullptr);
  g_signal_connect(icon, "button-press-event", G_CALLBACK(onFallbackPress), indicator);
  if (Tray::Impl* impl = implOf(indicator)) {
    impl->fallback = icon;
    impl->applyTooltip();
  }
  return icon;
}

void unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  if (Tray::Impl* impl = implOf(indicator)) impl->fallback = nullptr;
  APP_INDICATOR_CLASS(velora_indicator_parent_class)->unfallback(indicator, icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

void activate(GtkMenuItem*, gpointer data) {
  const auto* fn = static_cast<const std::function<void()>*>(data);
  if (*fn) (*fn)();
}

void addItem(GtkWidget* menu, const char* label, const std::function<void()>& fn) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  g_signal_connect(item, "activate", G_CALLBACK(activate), const_cast<std::function<void()>*>(&fn));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
}

GObjectPtr<GdkPixbuf> decode(std::string_view bytes, const char* type) {
  GObjectPtr<GdkPixbufLoader> loader(type != nullptr ? gdk_pixbuf_loader_new_with_type(type, nullptr)
                                                     : gdk_pixbuf_loader_new());
  if (!loader) return {};
  bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader.get(), nullptr) && ok;
  GdkPixbuf* p = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  return GObjectPtr<GdkPixbuf>(p != nullptr ? GDK_PIXBUF(g_object_ref(p)) : nullptr);
}

// The .ico's largest image. gdk-pixbuf reads the PNG images that today's
// icons hold only on their own, and the older bitmap images only within a
// whole .ico file.
GObjectPtr<GdkPixbuf> decodeIco(std::string_view ico) {
  const auto image = largestIcoImage(ico);
  if (!image) return {};
  return isPng(*image) ? decode(*image, nullptr) : decode(ico, "ico");
}

// The PNG of one icon state, written to `png` from .ico bytes (or, when
// they do not decode, from the .ico file); false when neither does.
bool writeStateIcon(const std::string& ico, const std::string& icoFile, const std::string& png) {
  GObjectPtr<GdkPixbuf> pixbuf = decodeIco(ico);
  if (!pixbuf && !icoFile.empty()) {
    if (auto bytes = readFile(icoFile)) pixbuf = decodeIco(*bytes);
  }
  return pixbuf && gdk_pixbuf_save(pixbuf.get(), png.c_str(), "png", nullptr, nullptr);
}

// Folders of nodes that ended without removing theirs (killed), named
// "velora-tray-<pid>-XXXXXX" with a pid that no longer runs.
void removeStaleIconDirs(const std::string& base) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kIconDirPrefix)) continue;
    const auto pid = parseInt(name.substr(std::strlen(kIconDirPrefix), name.rfind('-') - std::strlen(kIconDirPrefix)));
    if (!pid || *pid <= 0 || *pid > std::numeric_limits<pid_t>::max()) continue;
    if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) continue;
    std::filesystem::remove_all(entry.path(), ec);
  }
}

// A folder of this process's own, where the desktop's tray host can read
// the icons: in the user's runtime folder (else the cache folder), or the
// temporary folder.
std::string makeIconDir() {
  for (const std::string& base : {std::string(g_get_user_runtime_dir()), std::string(g_get_tmp_dir())}) {
    removeStaleIconDirs(base);
    std::string pattern = base + "/" + kIconDirPrefix + std::to_string(::getpid()) + "-XXXXXX";
    if (char* made = g_mkdtemp(pattern.data())) return made;
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(const TrayOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->callbacks = options.callbacks;
  impl->tooltip = options.tooltip;
  impl->iconDir = makeIconDir();

  // The icon is named by its file's full path: an icon theme path of our
  // own makes the indicator's XEmbed fallback read past the end of GTK's
  // search path list.
  std::string iconName = kSystemIcon;
  if (!impl->iconDir.empty()) {
    const auto normal = options.icons.find("normal");
    const std::string normalBytes = normal != options.icons.end() ? normal->second : std::string();
    const std::string file = impl->iconDir + "/" + kIconPrefix + "normal.png";
    if (writeStateIcon(normalBytes, options.iconPath, file)) iconName = file;
  }

  impl->indicator = APP_INDICATOR(g_object_new(velora_indicator_get_type(), "id", "velora", "category",
                                               "ApplicationStatus", "icon-name", iconName.c_str(), nullptr));
  if (impl->indicator == nullptr) return fail("无法创建托盘图标");
  g_object_set_data(G_OBJECT(impl->indicator), kImplKey, impl.get());

  impl->menu = gtk_menu_new();
  g_object_ref_sink(impl->menu);
  addItem(impl->menu, "设置", impl->callbacks.onSettings);
  if (impl->callbacks.onCopyURL) addItem(impl->menu, "复制网页地址", impl->callbacks.onCopyURL);
  gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), gtk_separator_menu_item_new());
  addItem(impl->menu, "退出", impl->callbacks.onQuit);
  gtk_widget_show_all(impl->menu);
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));

  impl->applyTooltip();
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() = default;

void Tray::setTooltip(const std::string& text) {
  impl_->tooltip = text;
  impl_->applyTooltip();
}

}  // namespace velora::gtkshell

static void velora_indicator_class_init(VeloraIndicatorClass* klass) {
  AppIndicatorClass* indicator = APP_INDICATOR_CLASS(klass);
  indicator->fallback = velora::gtkshell::fallbackWithDoubleClick;
  indicator->unfallback = velora::gtkshell::unfallback;
}

static void velora_indicator_init(VeloraIndicator*) {}
