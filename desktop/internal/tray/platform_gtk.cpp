#include "desktop/internal/tray/platform_gtk.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include "base/mutex.h"
#include "desktop/internal/tray/icons.h"

namespace cv::tray {
namespace {

constexpr const char* kModelTooltip = "tooltip";

void OnGtk(std::function<void()> fn) {
  auto* box = new std::function<void()>(std::move(fn));
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
        (*f)();
        return G_SOURCE_REMOVE;
      },
      box);
}

// The icons go once to a private folder of the session's runtime folder, where the indicator
// finds them by theme path and name.
const std::string& IconFolder() {
  static const std::string folder = [] {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = runtime != nullptr && *runtime != '\0' ? runtime : "/tmp";
    std::string dir = base + "/corvanet-desktop-icons-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return std::string();
    ::chmod(dir.c_str(), 0700);
    for (const Icon& icon : AllIcons()) {
      std::ofstream(dir + "/" + icon.name + ".png", std::ios::binary)
          .write(reinterpret_cast<const char*>(icon.png.data()),
                 static_cast<std::streamsize>(icon.png.size()));
    }
    return dir;
  }();
  return folder;
}

// The indicator exports the menu through a model it keeps on each widget; hosts read an item's
// tooltip there, as the model has no tooltip of its own. Null before the widget is in the menu.
void SetModelTooltip(GtkWidget* widget, const std::string& tooltip) {
  auto* model = static_cast<DbusmenuMenuitem*>(
      g_object_get_data(G_OBJECT(widget), "dbusmenu-gtk-parser-cached-item"));
  if (model == nullptr) return;
  if (tooltip.empty()) {
    dbusmenu_menuitem_property_remove(model, kModelTooltip);
  } else {
    dbusmenu_menuitem_property_set(model, kModelTooltip, tooltip.c_str());
  }
}

class GtkItem final : public MenuItem {
 public:
  GtkItem() : clicks_(base::MakeChan<bool>(16)) {}
  // On the GTK thread.
  // A check box item draws a mark box; a plain one has no mark to show.
  void Create(GtkWidget* menu, const std::string& title, const std::string& tooltip,
              bool checkbox) {
    checkbox_ = checkbox;
    widget_ = checkbox ? gtk_check_menu_item_new_with_label(title.c_str())
                       : gtk_menu_item_new_with_label(title.c_str());
    g_object_ref_sink(widget_);
    if (!tooltip.empty()) gtk_widget_set_tooltip_text(widget_, tooltip.c_str());
    g_signal_connect(widget_, "activate", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                       auto* self = static_cast<GtkItem*>(data);
                       if (self->syncing_) return;
                       // The mark follows the tray's state, not the click.
                       if (self->checkbox_) {
                         self->syncing_ = true;
                         gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), self->checked_);
                         self->syncing_ = false;
                       }
                       self->clicks_->TrySend(true);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget_);
    SetModelTooltip(widget_, tooltip);
    gtk_widget_show(widget_);
  }
  GtkWidget* widget() const { return widget_; }
  GtkWidget* Submenu() {
    if (submenu_ == nullptr) {
      submenu_ = gtk_menu_new();
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget_), submenu_);
    }
    return submenu_;
  }

  void Check() override { SetChecked(true); }
  void Uncheck() override { SetChecked(false); }
  ClickQueue Clicked() override { return clicks_; }
  void Disable() override {
    Do([](GtkItem& i) { gtk_widget_set_sensitive(i.widget_, FALSE); });
  }
  void Enable() override {
    Do([](GtkItem& i) { gtk_widget_set_sensitive(i.widget_, TRUE); });
  }
  void Hide() override {
    Do([](GtkItem& i) { gtk_widget_hide(i.widget_); });
  }
  void Show() override {
    Do([](GtkItem& i) { gtk_widget_show(i.widget_); });
  }
  void Remove() override {
    clicks_->Close();
    Do([](GtkItem& i) {
      gtk_widget_destroy(i.widget_);
      g_object_unref(i.widget_);
      i.widget_ = nullptr;
    });
  }
  void SetTitle(const std::string& title) override {
    Do([title](GtkItem& i) { gtk_menu_item_set_label(GTK_MENU_ITEM(i.widget_), title.c_str()); });
  }
  void SetTooltip(const std::string& tooltip) override {
    Do([tooltip](GtkItem& i) {
      gtk_widget_set_tooltip_text(i.widget_, tooltip.empty() ? nullptr : tooltip.c_str());
      SetModelTooltip(i.widget_, tooltip);
    });
  }

  std::shared_ptr<GtkItem> self;  // keeps the item while GTK calls are pending

 private:
  void SetChecked(bool on) {
    Do([on](GtkItem& i) {
      i.checked_ = on;
      if (!i.checkbox_) return;
      i.syncing_ = true;
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(i.widget_), on);
      i.syncing_ = false;
    });
  }
  void Do(std::function<void(GtkItem&)> fn) {
    std::weak_ptr<GtkItem> weak = self;
    OnGtk([weak, fn = std::move(fn)] {
      if (auto item = weak.lock(); item && item->widget_ != nullptr) fn(*item);
    });
  }

  ClickQueue clicks_;
  GtkWidget* widget_ = nullptr;
  GtkWidget* submenu_ = nullptr;
  bool checkbox_ = false;
  bool checked_ = false;
  bool syncing_ = false;
};

class GtkPlatform final : public Platform, public std::enable_shared_from_this<GtkPlatform> {
 public:
  MenuItemPtr AddMenuItem(const std::string& title, const std::string& tooltip,
                          bool checkbox) override {
    auto item = NewItem();
    OnGtk(
        [this, item, title, tooltip, checkbox] { item->Create(menu_, title, tooltip, checkbox); });
    return item;
  }
  void AddSeparator() override {
    OnGtk([this] {
      GtkWidget* sep = gtk_separator_menu_item_new();
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), sep);
      gtk_widget_show(sep);
    });
  }
  MenuItemPtr AddSubMenuItem(const MenuItemPtr& parent, const std::string& title,
                             const std::string& tooltip, bool checkbox) override {
    auto owner = std::dynamic_pointer_cast<GtkItem>(parent);
    if (!owner) return nullptr;
    auto item = NewItem();
    OnGtk([owner, item, title, tooltip, checkbox] {
      if (owner->widget() != nullptr) item->Create(owner->Submenu(), title, tooltip, checkbox);
    });
    return item;
  }
  void PrepareSubMenu(const MenuItemPtr& item) override {
    auto owner = std::dynamic_pointer_cast<GtkItem>(item);
    if (owner) OnGtk([owner] { owner->Submenu(); });
  }
  void Quit() override {
    base::MutexLock lock(mu_);
    quit_ = true;
    cv_.NotifyAll();
  }
  void Run(std::function<void()> on_ready, std::function<void()> on_exit) override {
    const std::string folder = IconFolder();
    OnGtk([this, folder] {
      menu_ = gtk_menu_new();
      g_object_ref_sink(menu_);
      indicator_ = app_indicator_new("corvanet-desktop", "tray-unknown-dark",
                                     APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      if (!folder.empty()) app_indicator_set_icon_theme_path(indicator_, folder.c_str());
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
      app_indicator_set_menu(indicator_, GTK_MENU(menu_));
      // The exported menu's root is labelled with the program's name, not the model's default.
      DbusmenuServer* server = nullptr;
      g_object_get(indicator_, "dbus-menu-server", &server, nullptr);
      if (server != nullptr) {
        DbusmenuMenuitem* root = nullptr;
        g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &root, nullptr);
        if (root != nullptr) {
          dbusmenu_menuitem_property_set(root, DBUSMENU_MENUITEM_PROP_LABEL, "Corvanet");
          g_object_unref(root);
        }
        g_object_unref(server);
      }
    });
    on_ready();
    {
      base::MutexLock lock(mu_);
      cv_.Wait(lock, [&]() REQUIRES(mu_) { return quit_; });
    }
    on_exit();
    OnGtk([this] {
      if (indicator_) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    });
  }
  void SetIcon(const Icon& icon) override {
    if (icon.png.empty()) return;
    OnGtk([this, name = icon.name] {
      if (indicator_) app_indicator_set_icon_full(indicator_, name.c_str(), name.c_str());
    });
  }
  void SetIconLeftClick(std::function<void()> fn) override {
    // The indicator's secondary activation (a middle click) stands for the left click.
    auto target = NewItem();
    OnGtk([this, target, fn] {
      target->Create(menu_, "", "", false);
      gtk_widget_hide(target->widget());
      g_signal_connect_data(
          target->widget(), "activate", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            (*static_cast<std::function<void()>*>(data))();
          }),
          new std::function<void()>(fn),
          [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
          GConnectFlags(0));
      app_indicator_set_secondary_activate_target(indicator_, target->widget());
    });
  }
  void SetTitle(const std::string&) override {}
  void SetTooltip(const std::string& tooltip) override {
    OnGtk([this, tooltip] {
      if (indicator_) app_indicator_set_title(indicator_, tooltip.c_str());
    });
  }

 private:
  std::shared_ptr<GtkItem> NewItem() {
    auto item = std::make_shared<GtkItem>();
    item->self = item;  // weak in the item's own calls: the tray's handle keeps it
    base::MutexLock lock(mu_);
    items_.push_back(item);
    return item;
  }

  base::Mutex mu_;
  base::CondVar cv_;
  bool quit_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<GtkItem>> items_ GUARDED_BY(mu_);  // live as long as the menu
  GtkWidget* menu_ = nullptr;                                    // GTK thread only
  AppIndicator* indicator_ = nullptr;                            // GTK thread only
};

}  // namespace

std::shared_ptr<Platform> NewGtkPlatform() { return std::make_shared<GtkPlatform>(); }

ThemeWatcher GtkThemeWatcher() {
  return [](const base::Context& ctx) -> base::Result<ThemeWatch> {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      base::Error err = base::Errorf("session bus: {}", error ? error->message : "unavailable");
      g_clear_error(&error);
      return err;
    }
    ThemeWatch watch{base::MakeChan<bool>(4), base::MakeChan<base::Error>(4)};
    // 1 is "prefer dark" in the portal's color-scheme.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Settings", "Read",
        g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (reply != nullptr) {
      GVariant* inner = nullptr;
      g_variant_get(reply, "(v)", &inner);
      while (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
        GVariant* next = g_variant_get_variant(inner);
        g_variant_unref(inner);
        inner = next;
      }
      if (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
        watch.values->TrySend(g_variant_get_uint32(inner) == 1);
      }
      if (inner != nullptr) g_variant_unref(inner);
      g_variant_unref(reply);
      auto* values = new base::ChanPtr<bool>(watch.values);
      const guint id = g_dbus_connection_signal_subscribe(
          bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings",
          "SettingChanged", "/org/freedesktop/portal/desktop", "org.freedesktop.appearance",
          G_DBUS_SIGNAL_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
              GVariant* params, gpointer data) {
            const gchar *ns, *key;
            GVariant* value = nullptr;
            g_variant_get(params, "(&s&sv)", &ns, &key, &value);
            if (value != nullptr && g_strcmp0(key, "color-scheme") == 0 &&
                g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
              (*static_cast<base::ChanPtr<bool>*>(data))->TrySend(g_variant_get_uint32(value) == 1);
            }
            if (value != nullptr) g_variant_unref(value);
          },
          values, [](gpointer data) { delete static_cast<base::ChanPtr<bool>*>(data); });
      // The subscription ends with the watch; the bus reference goes with it.
      auto registration = std::make_shared<base::DoneRegistration>();
      *registration = ctx.OnDone([bus, id] {
        g_dbus_connection_signal_unsubscribe(bus, id);
        g_object_unref(bus);
      });
      static base::Mutex keep_mu;
      static std::vector<std::shared_ptr<base::DoneRegistration>> keep;
      base::MutexLock lock(keep_mu);
      keep.push_back(registration);
      return watch;
    }
    g_clear_error(&error);
    g_object_unref(bus);
    // Without the portal: GSettings' colour scheme, read once.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)
               : nullptr;
    if (schema == nullptr || !g_settings_schema_has_key(schema, "color-scheme")) {
      if (schema) g_settings_schema_unref(schema);
      return base::Error::New("no desktop portal and no GSettings colour scheme");
    }
    g_settings_schema_unref(schema);
    GSettings* settings = g_settings_new("org.gnome.desktop.interface");
    char* scheme = g_settings_get_string(settings, "color-scheme");
    watch.values->TrySend(g_strcmp0(scheme, "prefer-light") != 0);
    g_free(scheme);
    g_object_unref(settings);
    return watch;
  };
}

}  // namespace cv::tray
