// One whole role check against a private local MariaDB server: in process
// (find the configuration, read it, one connection and one query), and as
// the real program is run by its callers (process start included).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "quillgate/check.h"
#include "quillgate/database.h"
#include "quillgate/parse.h"
#include "quillgate/testing/mariadb.h"

namespace {

using quillgate::testing::MariaDBServer;

struct Site {
  std::unique_ptr<MariaDBServer> db;
  std::string root;
  std::string script;
};

Site& TheSite() {
  // Destroyed at exit, which stops the server.
  static std::unique_ptr<Site> site = [] {
    auto s = std::make_unique<Site>();
    auto db = MariaDBServer::Start();
    if (!db) {
      fmt::print(stderr, "starting MariaDB: {}\n", db.error().Message());
      std::exit(1);
    }
    s->db = std::move(*db);
    auto st = s->db->Exec(
        "CREATE DATABASE wpdb; USE wpdb;\n" + quillgate::testing::WordPressUserTables("wp_") +
        "INSERT INTO wp_users (ID, user_login) VALUES (1, 'admin');\n"
        "INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES\n"
        "  (1, 'wp_capabilities', 'a:2:{s:6:\"editor\";b:1;s:13:\"administrator\";b:1;}');\n"
        "CREATE USER 'wpuser'@'%' IDENTIFIED BY 'secret';\n"
        "GRANT SELECT ON wpdb.* TO 'wpuser'@'%';\n");
    if (!st) {
      fmt::print(stderr, "schema: {}\n", st.error().Message());
      std::exit(1);
    }
    s->root = s->db->dir() + "/site";
    std::filesystem::create_directories(s->root + "/wp-content/plugins");
    std::ofstream(s->root + "/wp-config.php") << fmt::format(
        "<?php\ndefine( 'DB_NAME', 'wpdb' );\ndefine( 'DB_USER', 'wpuser' );\n"
        "define( 'DB_PASSWORD', 'secret' );\ndefine( 'DB_HOST', '127.0.0.1:{}' );\n"
        "$table_prefix = 'wp_';\n",
        s->db->port());
    s->script = s->root + "/wp-content/plugins/index.php";
    return s;
  }();
  return *site;
}

void BM_CheckInProcess(benchmark::State& state) {
  Site& site = TheSite();
  const std::vector<std::string> roles = {"subscriber", "administrator"};
  for (auto _ : state) {
    auto path = quillgate::findWPConfig(site.script);
    auto cfg = quillgate::ParseDBConfig(**path);
    auto caps = quillgate::getUserCapabilities("admin", *cfg);
    if (!caps) {
      state.SkipWithError(caps.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(quillgate::HasAnyRole(roles, *caps));
  }
}
// The server and the program are other processes: real time is what a check costs.
BENCHMARK(BM_CheckInProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CheckProgram(benchmark::State& state) {
  Site& site = TheSite();
  std::string arg;
  for (unsigned char c : site.script) arg += fmt::format("{:02x}", c);
  arg += "-61646d696e-subscriber,administrator";
  for (auto _ : state) {
    auto r = quillgate::testing::RunProcess({QUILLGATE_PROGRAM, arg});
    if (r.status != 0 || r.out != "1 authorized\n") {
      state.SkipWithError(("unexpected answer: " + r.out + r.err).c_str());
      break;
    }
  }
}
BENCHMARK(BM_CheckProgram)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
