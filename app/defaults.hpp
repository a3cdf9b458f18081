// The user defaults: a settings file at $XDG_CONFIG_HOME/Quorvel/Quorvel.conf with
// registered defaults underneath. A stored value wins over a registered one; a stored
// value that does not read as the asked type counts as absent. Every write is synced
// to the file at once, so a crash loses nothing that was saved.
#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <optional>

namespace quorvel {

class Defaults {
 public:
  // The standard location: the generic config directory (XDG_CONFIG_HOME).
  Defaults();
  explicit Defaults(const QString& path);

  void registerDefaults(const QVariantMap& values);

  int integer(const QString& key) const;
  bool boolean(const QString& key) const;
  double real(const QString& key) const;
  QString text(const QString& key) const;
  // The stored value only; none when it is absent or not a boolean.
  std::optional<bool> storedBoolean(const QString& key) const;
  std::optional<QString> storedText(const QString& key) const;

  void set(const QString& key, const QVariant& value);

  QString path() const { return settings_.fileName(); }

  static QString standardPath();

 private:
  QVariant lookup(const QString& key) const;
  mutable QSettings settings_;
  QVariantMap registered_;
};

}  // namespace quorvel
