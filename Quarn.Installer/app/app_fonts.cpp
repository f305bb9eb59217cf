#include "Quarn.Installer/app/app_fonts.hpp"

#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QRawFont>
#include <QString>

namespace Quarn {

namespace {

QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The family to map an alias onto: of the families Qt registered the file
// under, the one whose regular face has the file's own style (a Semibold file
// also declares the family of its regular sibling); else the most specific
// one, which Qt lists last.
QString FamilyOf(const QByteArray& data, const QStringList& families) {
  const QString style = QRawFont(data, 12).styleName();
  for (const QString& family : families) {
    if (QFontInfo(QFont(family)).styleName() == style) return family;
  }
  return families.isEmpty() ? QString() : families.back();
}

AppFonts::Font RegisterOne(std::string_view file, std::string_view alias,
                           const std::shared_ptr<TolvarExpress::Core::ILogger>& log) {
  AppFonts::Font font{std::string(file), std::string(alias), {}};
  QFile resource(Q(AppFonts::FontResourceFolder) + Q(file));
  const QByteArray data = resource.open(QIODevice::ReadOnly) ? resource.readAll() : QByteArray();
  const int id = data.isEmpty() ? -1 : QFontDatabase::addApplicationFontFromData(data);
  const QString family = id < 0 ? QString() : FamilyOf(data, QFontDatabase::applicationFontFamilies(id));
  if (family.isEmpty()) {
    log->Warning(AppFonts::NotRegisteredLog, {{"File", font.File}, {"Alias", font.Alias}});
    return font;
  }
  QFont::removeSubstitutions(Q(alias));
  QFont::insertSubstitution(Q(alias), family);
  font.Family = family.toStdString();
  log->Debug(AppFonts::RegisteredLog, {{"File", font.File}, {"Family", font.Family}, {"Alias", font.Alias}});
  return font;
}

}  // namespace

std::vector<AppFonts::Font> AppFonts::Register(const std::shared_ptr<TolvarExpress::Core::ILogger>& log) {
  std::vector<Font> fonts;
  for (const auto& [file, alias] :
       {std::pair{PrimaryFontFile, PrimaryFontAlias}, std::pair{SecondaryFontFile, SecondaryFontAlias}}) {
    fonts.push_back(RegisterOne(file, alias, log));
  }
  return fonts;
}

}  // namespace Quarn
