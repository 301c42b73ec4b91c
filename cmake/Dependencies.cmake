# Every library the project links, found once. Debian 12 packages; see scripts/debian-packages.txt.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n data)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
# Boost 1.81 (not Debian's default 1.74): Asio cancellation slots and channels.
find_package(Boost 1.81 REQUIRED CONFIG)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# Argon2id with more than one lane, for the archive key files (libsodium fixes one).
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
# GIO: GNOME's proxy settings, which the desktop layer reads for the feedback's advice
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
# libsecret: the desktop's keyring for the secret keys of bucket destinations
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
# HTML5 parsing of fetched pages.
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
find_package(pugixml 1.13 REQUIRED)
# Picture decoders and encoders for the thumbnails; giflib ships no pkg-config file.
pkg_check_modules(PICTURES REQUIRED IMPORTED_TARGET libpng libjpeg libwebp libwebpdemux gdk-pixbuf-2.0)
find_package(GIF 5 REQUIRED)
# Only the tests write animated WebP samples.
pkg_check_modules(WEBPMUX REQUIRED IMPORTED_TARGET libwebpmux)

if(TT_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TT_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
if(TT_BUILD_DESKTOP)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  if(TT_BUILD_TESTS)
    # The window tests run on a private session bus and call the program through gdbus.
    find_program(TT_DBUS_RUN_SESSION dbus-run-session REQUIRED)
    find_program(TT_GDBUS gdbus REQUIRED)
  endif()
endif()
