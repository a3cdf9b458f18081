#include "app/defaults.hpp"

#include <QStandardPaths>
#include <cmath>

namespace quorvel {

namespace {

std::optional<int> asInteger(const QVariant& v) {
  bool ok = false;
  int n = v.toInt(&ok);
  if (!ok) return std::nullopt;
  return n;
}

std::optional<double> asReal(const QVariant& v) {
  bool ok = false;
  double d = v.toDouble(&ok);
  if (!ok || !std::isfinite(d)) return std::nullopt;
  return d;
}

// The file stores booleans as the texts "true" and "false".
std::optional<bool> asBoolean(const QVariant& v) {
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  const QString s = v.toString().trimmed().toLower();
  if (s == "true" || s == "1") return true;
  if (s == "false" || s == "0") return false;
  return std::nullopt;
}

}  // namespace

QString Defaults::standardPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/Quorvel/Quorvel.conf";
}

Defaults::Defaults() : Defaults(standardPath()) {}

Defaults::Defaults(const QString& path) : settings_(path, QSettings::IniFormat) {}

void Defaults::registerDefaults(const QVariantMap& values) {
  for (auto it = values.begin(); it != values.end(); ++it) registered_[it.key()] = it.value();
}

QVariant Defaults::lookup(const QString& key) const { return settings_.value(key); }

int Defaults::integer(const QString& key) const {
  if (auto v = asInteger(lookup(key)); v && settings_.contains(key)) return *v;
  return asInteger(registered_.value(key)).value_or(0);
}

bool Defaults::boolean(const QString& key) const {
  if (auto v = storedBoolean(key)) return *v;
  return asBoolean(registered_.value(key)).value_or(false);
}

double Defaults::real(const QString& key) const {
  if (settings_.contains(key))
    if (auto v = asReal(lookup(key))) return *v;
  return asReal(registered_.value(key)).value_or(0.0);
}

QString Defaults::text(const QString& key) const {
  if (auto v = storedText(key)) return *v;
  return registered_.value(key).toString();
}

std::optional<bool> Defaults::storedBoolean(const QString& key) const {
  if (!settings_.contains(key)) return std::nullopt;
  return asBoolean(lookup(key));
}

std::optional<QString> Defaults::storedText(const QString& key) const {
  if (!settings_.contains(key)) return std::nullopt;
  const QVariant v = lookup(key);
  if (!v.canConvert<QString>()) return std::nullopt;
  return v.toString();
}

void Defaults::set(const QString& key, const QVariant& value) {
  settings_.setValue(key, value);
  settings_.sync();
}

}  // namespace quorvel
