#pragma once
// The two fonts the installer ships and registers at start-up, before the
// window: Open Sans Regular under PrimaryFontAlias (the font family the
// control styles name) and Open Sans Semibold under SecondaryFontAlias. The
// build embeds both files in the installer's resources (FontResourceFolder).
//
// Qt registers a font under the family names the file itself declares, so
// each alias is mapped onto the one of those families whose regular face is
// the file's own face: QFont(alias) then resolves to that face.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Quarn.Installer/resources/style_resources.hpp"
#include "engine/core/logger.hpp"

namespace Quarn {

class AppFonts {
 public:
  static constexpr std::string_view FontResourceFolder = ":/quarn/fonts/";
  static constexpr std::string_view PrimaryFontFile = "OpenSans-Regular.ttf";
  static constexpr std::string_view SecondaryFontFile = "OpenSans-Semibold.ttf";
  static constexpr std::string_view SecondaryFontAlias = "QuarnTextSemibold";

  static constexpr std::string_view RegisteredLog = "Font {File} registered as {Family} under {Alias}";
  static constexpr std::string_view NotRegisteredLog =
      "Font {File} could not be registered; {Alias} falls back to the system's default family";

  struct Font {
    std::string File;
    std::string Alias;
    // The family the alias resolves to; empty when the file could not be
    // registered.
    std::string Family;
  };

  // Registers PrimaryFontFile under PrimaryFontAlias, then SecondaryFontFile
  // under SecondaryFontAlias; answers what each became, in that order. A file
  // that cannot be read or registered is logged and keeps an empty family
  // (its alias then resolves to the system's default family): the installer
  // still runs. Needs the GUI
  // application; UI thread. Registering again maps the aliases anew.
  static std::vector<Font> Register(const std::shared_ptr<TolvarExpress::Core::ILogger>& log);
};

}  // namespace Quarn
