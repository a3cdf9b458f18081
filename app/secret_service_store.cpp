#include "app/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <cstring>


namespace quorvel {

namespace {

SecretSchema passwordSchema(SecretSchemaFlags flags) {
  return {kPasswordService,
          flags,
          {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
          0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

// Items are stored under this schema (its name goes into the item's xdg:schema).
const SecretSchema* schema() {
  static const SecretSchema s = passwordSchema(SECRET_SCHEMA_NONE);
  return &s;
}

// Found by service and account alone: an item that another tool stored for them
// (secret-tool store, a keyring manager) carries another schema name or none.
const SecretSchema* lookupSchema() {
  static const SecretSchema s = passwordSchema(SECRET_SCHEMA_DONT_MATCH_NAME);
  return &s;
}

GHashTable* attributes() {
  GHashTable* a = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(a, const_cast<char*>("service"), const_cast<char*>(kPasswordService));
  g_hash_table_insert(a, const_cast<char*>("account"), const_cast<char*>(kPasswordAccount));
  return a;
}

void unrefObject(void* o) { g_object_unref(o); }

// No Secret Service can answer: no session bus, or nothing on it owns or can be started
// for the service's name. Asking libsecret then would only wait for a time-out.
bool serviceAbsent() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return true;
  }
  bool present = false;
  GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  if (owner) {
    gboolean has = FALSE;
    g_variant_get(owner, "(b)", &has);
    present = has;
    g_variant_unref(owner);
  }
  g_clear_error(&err);
  if (!present) {
    GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    if (names) {
      GVariantIter* it = nullptr;
      const char* name = nullptr;
      g_variant_get(names, "(as)", &it);
      while (g_variant_iter_loop(it, "&s", &name))
        if (std::strcmp(name, "org.freedesktop.secrets") == 0) present = true;
      g_variant_iter_free(it);
      g_variant_unref(names);
    }
    g_clear_error(&err);
  }
  g_object_unref(bus);
  return !present;
}

SecretService* openService(GError** err) {
  return secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, err);
}

// Our items, locked ones included; nothing is unlocked, so nothing prompts.
GList* findItems(SecretService* service, bool loadSecrets, GError** err) {
  GHashTable* attrs = attributes();
  auto flags = SecretSearchFlags(SECRET_SEARCH_ALL | (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
  GList* items = secret_service_search_sync(service, lookupSchema(), attrs, flags, nullptr, err);
  g_hash_table_unref(attrs);
  return items;
}

bool anyLocked(GList* items) {
  for (GList* i = items; i; i = i->next)
    if (secret_item_get_locked(static_cast<SecretItem*>(i->data))) return true;
  return false;
}

}  // namespace

PasswordRead SecretServiceStore::readAccessPassword() {
  PasswordRead result;
  if (serviceAbsent()) return result;
  GError* err = nullptr;
  SecretService* service = openService(&err);
  if (!service) {
    result.failed = true;
    result.code = err ? err->code : -1;
    g_clear_error(&err);
    return result;
  }
  GList* items = findItems(service, true, &err);
  if (err) {
    result.failed = true;
    result.code = err->code;
    g_clear_error(&err);
  } else if (items) {
    // One item is what this store ever writes; with several, the first found is it.
    auto* item = static_cast<SecretItem*>(items->data);
    SecretValue* value = secret_item_get_secret(item);
    gsize length = 0;
    const gchar* text = value ? secret_value_get(value, &length) : nullptr;
    if (!text || !g_utf8_validate(text, gssize(length), nullptr)) {
      result.failed = true;
    } else {
      result.password = std::string(text, length);
    }
    if (value) secret_value_unref(value);
  }
  g_list_free_full(items, unrefObject);
  g_object_unref(service);
  return result;
}

bool SecretServiceStore::saveAccessPassword(const std::string& password) {
  if (serviceAbsent()) return false;
  GError* err = nullptr;
  SecretService* service = openService(&err);
  if (!service) {
    g_clear_error(&err);
    return false;
  }
  bool ok = false;
  GList* items = findItems(service, false, &err);
  SecretValue* value = secret_value_new(password.data(), gssize(password.size()), "text/plain");
  if (err) {
    // Unknown state: writing could add a second item.
  } else if (items) {
    // Updated in place: there stays one item.
    auto* item = static_cast<SecretItem*>(items->data);
    ok = !anyLocked(items) && secret_item_set_secret_sync(item, value, nullptr, &err);
  } else {
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
    if (collection && !secret_collection_get_locked(collection)) {
      GHashTable* attrs = attributes();
      SecretItem* created = secret_item_create_sync(collection, schema(), attrs, "Quorvel access password", value,
                                                    SECRET_ITEM_CREATE_REPLACE, nullptr, &err);
      g_hash_table_unref(attrs);
      ok = created != nullptr;
      if (created) g_object_unref(created);
    }
    if (collection) g_object_unref(collection);
  }
  secret_value_unref(value);
  g_clear_error(&err);
  g_list_free_full(items, unrefObject);
  g_object_unref(service);
  return ok;
}

bool SecretServiceStore::serviceAnswers() { return !serviceAbsent(); }

bool SecretServiceStore::deleteAccessPassword() {
  if (serviceAbsent()) return true;
  GError* err = nullptr;
  SecretService* service = openService(&err);
  if (!service) {
    g_clear_error(&err);
    return false;
  }
  GList* items = findItems(service, false, &err);
  bool ok = !err && !anyLocked(items);
  for (GList* i = items; ok && i; i = i->next)
    ok = secret_item_delete_sync(static_cast<SecretItem*>(i->data), nullptr, &err);
  g_clear_error(&err);
  g_list_free_full(items, unrefObject);
  g_object_unref(service);
  return ok;
}

}  // namespace quorvel
