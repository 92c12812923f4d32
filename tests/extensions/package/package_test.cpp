/*
 * Follows an extension package through its life: manifest rules, version order, integrity hash,
 * reading into memory, unpacking, packing, publishing and scaffolding. Most tests build a small
 * folder or zip, run one operation and compare the files or the exact error text. Several run two
 * routes to the same result, such as hashing a folder and hashing its in-memory copy, and require
 * them to agree. The folders lie under the test sandbox.
 */
#include <sys/stat.h>

#include "base/file_hash.hpp"
#include "extensions/manifest.hpp"
#include "extensions/package/archives.hpp"
#include "extensions/package/held_package.hpp"
#include "extensions/package/integrity.hpp"
#include "extensions/package/manifest_rules.hpp"
#include "extensions/package/scaffold.hpp"
#include "support/errors.hpp"
#include "support/sandbox.hpp"
#include "zip_fixture.hpp"

namespace qorvane::extensions {
namespace {

using test::make_zip;
using test::put_file;
using ::testing::ElementsAre;

TEST(Manifests, ValidationNamesEveryFault) {
  for (const auto& [manifest, faults] : std::vector<std::pair<std::string, Strings>>{
           {R"({"schemaVersion": 1, "name": "acme"})", {}},
           {R"({"schemaVersion": 2, "name": "acme"})",
            {"missing required field: version", "missing required field: entrypoint",
             "version must look like semver (e.g. 1.0.0)"}},
           {R"({"schemaVersion": 2, "name": "acme", "version": "1.0", "entrypoint": "main.py"})",
            {"version must look like semver (e.g. 1.0.0)"}},
           {R"({"schemaVersion": 2, "name": "acme", "version": "2.3.4.5", "entrypoint": "main.py"})", {}},
           {R"({"schemaVersion": "2"})", {"unsupported schemaVersion: '2' (expected 1 or 2)"}},
           {R"([1])", {"manifest is not a JSON object"}},
           {R"({"schemaVersion": 1, "name": "acme", "capabilities": ["network", "gpu"]})",
            {"unknown capabilities: gpu (known: browser, fs.read, fs.write, model, network, observe, shell, storage)"}},
           {R"({"schemaVersion": 1, "name": "acme", "capabilities": "shell"})", {"capabilities must be a list"}},
           {R"({"schemaVersion": 1, "name": "-x", "entrypoint": "run.py"})",
            {"name must match [A-Za-z0-9][A-Za-z0-9_-]{0,63}", "entrypoint must be 'main.py'"}},
           {R"({"schemaVersion": 1, "name": "acme", "toolPrefix": "Org."})",
            {"toolPrefix must look like 'org.' (lower-case, dot-terminated)"}},
           {R"({"schemaVersion": 1, "name": "acme", "toolPrefix": "abcdefghijklmnopq."})",
            {"toolPrefix must look like 'org.' (lower-case, dot-terminated)"}},
           {R"({"schemaVersion": 1, "name": "acme", "toolPrefix": "my_org2."})", {}},
       }) {
    EXPECT_EQ(validate_manifest(Json::parse(manifest)), faults) << manifest;
  }
  // The directory name is checked only when it is given; the rows above leave it out.
  EXPECT_THAT(validate_manifest(Json::parse(R"({"schemaVersion": 1, "name": "acme"})"), "other"),
              ElementsAre("manifest name ('acme') must match directory name ('other')"));
}

TEST(Manifests, VersionsOrderByNumbersThenText) {
  // Compared as text, "1.10" would come before "1.9"; as numbers, 10 is above 9.
  EXPECT_GT(compare_extension_versions("1.10", "1.9"), 0);
  // Trailing text ranks a version above the bare number, so a "b5" suffix counts as later and not
  // as a pre-release.
  EXPECT_GT(compare_extension_versions("1.32.5b5", "1.32.5"), 0);
  EXPECT_LT(compare_extension_versions("1.32.5b5", "1.33"), 0);
  // Missing parts are not filled with zeros: the shorter version is the lower one.
  EXPECT_LT(compare_extension_versions("1.2", "1.2.0"), 0);
  EXPECT_EQ(compare_extension_versions("0.1.0", "0.1.0"), 0);
  const Json newer = Json::object({{"minCliVersion", "1.33"}});
  const Outcome too_old = check_compatibility(newer, "1.32.5b5");
  EXPECT_FALSE(too_old);
  EXPECT_EQ(too_old.message, "Extension requires qorvane-cli >= 1.33, but this is v1.32.5b5.");
  // The minimum is inclusive, so an equal version is enough.
  EXPECT_TRUE(check_compatibility(Json::object({{"minCliVersion", "1.32.5b5"}}), "1.32.5b5"));
}

class Packages : public ::testing::Test {
 protected:
  Path root = test::sandbox() / "pkg";
};

TEST_F(Packages, IntegrityFollowsEveryFileButNoLink) {
  put_file(root / "main.py", "x");
  put_file(root / ".git/objects/ab", "1");
  const std::string first = compute_integrity(root);
  // The link resolves to a file that is already hashed, so a walk that followed links would change
  // the result.
  fs::create_symlink(root / "main.py", root / "alias.py");
  EXPECT_EQ(compute_integrity(root), first);
  put_file(root / ".git/objects/ab", "2");
  const std::string second = compute_integrity(root);
  EXPECT_NE(second, first);
  // An empty file adds no content, so a changed hash shows that paths are hashed too.
  put_file(root / "empty", "");
  EXPECT_NE(compute_integrity(root), second);
  // Component order: a/b before a-b.
  put_file(root / "a/b", "");
  // As whole strings "a-b" would come first, because '-' is 2d and '/' is 2f. Compared by
  // component, "a" is a prefix of "a-b" and goes ahead.
  put_file(root / "a-b", "");
  Strings seen;
  walk_package(root, [&](const Path& path) { seen.push_back(package_path(path, root)); });
  EXPECT_LT(std::ranges::find(seen, "a/b"), std::ranges::find(seen, "a-b"));
}

TEST_F(Packages, AHeldPackageHashesAsItsFolderAndInstallsAllButItsCaches) {
  // Listed out of order on purpose: package_of has to sort the files and supply the folders a, a/c
  // and __pycache__ to reach the hash of the folder on disk.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"main.py", "x"}, {"a-b", "2"}, {"a/b", "1"}, {"__pycache__/main.cpython.pyc", "c"}, {"a/c/d.py", "3"}};
  for (const auto& [name, content] : files) put_file(root / name, content);
  const HeldPackage read = read_package(root);
  const HeldPackage made = package_of(files);
  EXPECT_EQ(integrity_of(read), compute_integrity(root));
  EXPECT_EQ(integrity_of(made), compute_integrity(root)) << "the same order and the same folders";
  const Path copy = test::sandbox() / "copy";
  write_package(read, copy);
  // The cache counts towards the hash compared above but is not written out, so the installed copy
  // holds less than what was hashed.
  EXPECT_FALSE(path_exists(copy / "__pycache__"));
  EXPECT_EQ(read_bytes(copy / "a/c/d.py"), "3");
  // What another process put in the way first is never written through.
  remove_tree(copy);
  make_dirs(copy);
  // The link dangles. Opening main.py for writing through it would create "elsewhere", which is
  // why its absence is checked as well as the error.
  fs::create_symlink(test::sandbox() / "elsewhere", copy / "main.py");
  EXPECT_THROW(write_package(read, copy), OsError);
  EXPECT_FALSE(path_exists(test::sandbox() / "elsewhere"));
  EXPECT_THROW(package_of({{"../x", ""}}), ValueError);
}

TEST_F(Packages, ExtractionRefusesWhatLeavesTheTargetOrIsNoPlainFile) {
  // Both "../x" and "a/../../x" resolve to an x beside the target; the second shows that a path is
  // judged as a whole and not by its first part. A link is refused for being a link, wherever it
  // points.
  for (const auto& [member, message] : std::vector<std::pair<test::ZipMember, std::string>>{
           {{.name = "../x", .content = "1"}, "Unsafe archive path: ../x"},
           {{.name = "/etc/x", .content = "1"}, "Unsafe archive path: /etc/x"},
           {{.name = "a/../../x", .content = "1"}, "Unsafe archive path: a/../../x"},
           {{.name = "link", .type = AE_IFLNK, .link_target = "/etc/passwd"},
            "Extension archive contains a link: link"},
       }) {
    // A new target for each row keeps one row's leftovers from affecting the next.
    const Path target = make_temp_dir("unpack-");
    EXPECT_EQ(test::error_of([&] { extract_package_archive(make_zip({member}), target); }), message);
    EXPECT_FALSE(path_exists(test::sandbox() / "x"));
  }
}

TEST_F(Packages, LimitsAreCheckedBeforeAnythingIsWritten) {
  std::vector<test::ZipMember> many;
  // The bound is inclusive, so this makes 201 members, one over the limit.
  for (int i = 0; i <= 200; ++i) many.push_back({.name = fmt::format("f{}", i), .content = "x"});
  // Each file alone stays under the limit and only the sum passes it: for a limit of 10, two files
  // of 6 make 12. The check therefore has to add up the members.
  const std::string big(max_unpacked_bytes / 2 + 1, 'x');
  for (const auto& [data, message] : std::vector<std::pair<std::string, std::string>>{
           {make_zip(many), "Extension archive contains more than 200 entries."},
           {make_zip({{.name = "a", .content = big}, {.name = "b", .content = big}}),
            "Extension archive exceeds the unpacked size limit."},
           {"not a zip", ""},
       }) {
    const Path target = make_temp_dir("unpack-");
    const std::string error = test::error_of([&] { extract_package_archive(data, target); });
    // An empty message asks only for some error, whatever its wording.
    if (message.empty()) {
      EXPECT_FALSE(error.empty());
    } else {
      EXPECT_EQ(error, message);
    }
    // The first members of the oversized archives are acceptable in themselves, so an empty target
    // shows that the whole archive is measured before the first write.
    EXPECT_TRUE(list_dir(target).empty());
  }
}

TEST_F(Packages, ExtractionKeepsTheExecuteBitAndFindsTheOneFolder) {
  const Path target = make_temp_dir("unpack-");
  extract_package_archive(make_zip({{.name = "acme/", .type = AE_IFDIR, .perm = 0755},
                                    {.name = "acme/run.sh", .content = "#!/bin/sh\n", .perm = 0755},
                                    {.name = "acme/main.py", .content = "", .perm = 0600},
                                    {.name = ".hidden", .content = ""}}),
                          target);
  // The dot file does not count, which leaves acme as the one entry to descend into.
  EXPECT_EQ(package_root(target), target / "acme");
  EXPECT_EQ(fs::status(target / "acme/run.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(fs::status(target / "acme/main.py").permissions() & fs::perms::owner_exec, fs::perms::none);
  // A second visible entry makes the choice ambiguous, and the root falls back to the target
  // itself.
  put_file(target / "other", "");
  EXPECT_EQ(package_root(target), target);
}

/// An archive read into memory holds what its unpacking would hold, so that nothing is unpacked where another
/// process could change it before the one read.
TEST_F(Packages, AnArchiveReadIntoMemoryIsThePackageItsUnpackingHolds) {
  using Zip = std::vector<test::ZipMember>;
  // The first archive has one wrapping folder, a lib folder implied only by a file's path, and
  // main.py twice, which must be settled as unpacking settles it. The second has its files at the
  // top and folders that hold nothing, one with a mode of its own.
  for (const Zip& members : {
           Zip{{.name = "acme/", .type = AE_IFDIR, .perm = 0755},
               {.name = "acme/run.sh", .content = "#!/bin/sh\n", .perm = 0755},
               {.name = "acme/lib/util.py", .content = "x = 1\n", .perm = 0600},
               {.name = "acme/main.py", .content = "old"},
               {.name = "acme/main.py", .content = "new"},
               {.name = ".hidden", .content = ""}},
           Zip{{.name = "extension.json", .content = "{}"},
               {.name = "empty/", .type = AE_IFDIR, .perm = 0700},
               {.name = "other/", .type = AE_IFDIR}},
       }) {
    const std::string data = make_zip(members);
    const Path target = make_temp_dir("unpack-");
    extract_package_archive(data, target);
    const HeldPackage unpacked = read_package(package_root(target));
    const HeldPackage held = read_package_archive(data);
    // The loop below indexes both lists with one counter, so a difference in size must end the
    // test here.
    ASSERT_EQ(held.entries.size(), unpacked.entries.size()) << members.front().name;
    for (size_t at = 0; at < held.entries.size(); ++at) {
      const HeldEntry& one = held.entries[at];
      const HeldEntry& other = unpacked.entries[at];
      // Compares path, kind, bytes, mode and cache mark together, at the same position, so the
      // order of entries has to match too.
      EXPECT_EQ(std::tie(one.path, one.kind, one.bytes, one.mode, one.cache),
                std::tie(other.path, other.kind, other.bytes, other.mode, other.cache));
    }
  }
  EXPECT_EQ(test::error_of([] { read_package_archive(make_zip({{.name = "../x", .content = ""}})); }),
            "Unsafe archive path: ../x");
}

TEST_F(Packages, PackKeepsModesAndLeavesCredentialsOut) {
  put_file(root / "extension.json", R"({"schemaVersion": 1, "name": "pkg", "install": {"source": "x"}})");
  put_file(root / "tool.sh", "#!/bin/sh\n");
  fs::permissions(root / "tool.sh", fs::perms::owner_all);
  put_file(root / ".auth/token", "secret");
  // Kept outside root, so the archive cannot become part of what it packs.
  const Path archive = test::sandbox() / "pkg.qext";
  write_package_archive(root, archive);
  const Path target = make_temp_dir("unpack-");
  extract_package_archive(read_bytes(archive), target);
  EXPECT_FALSE(path_exists(target / ".auth"));
  // A plain pack keeps the manifest's install record; the publication archive in the next test
  // drops it.
  EXPECT_TRUE(contains(read_bytes(target / "extension.json"), "install"));
  EXPECT_EQ(fs::status(target / "tool.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST_F(Packages, PublicationArchivesAreTheSameBytesAndCarryNoPrivateFiles) {
  put_file(root / "extension.json", R"({"schemaVersion": 1, "name": "pkg", "install": {"source": "x"}})");
  put_file(root / "main.py", "");
  put_file(root / "__pycache__/main.cpython-311.pyc", "");
  put_file(root / "old.pyc", "");
  put_file(root / ".auth/token", "secret");
  put_file(root / "node_modules/x/index.js", "");
  const Path first = test::sandbox() / "a.qext";
  const Path second = test::sandbox() / "b.qext";
  write_publication_archive(root, first);
  // Moves the file's time back five hours between the two writes. A timestamp carried into the
  // archive would make the bytes differ.
  fs::last_write_time(root / "main.py", fs::file_time_type::clock::now() - std::chrono::hours(5));
  write_publication_archive(root, second);
  EXPECT_EQ(read_bytes(first), read_bytes(second));
  const Path target = make_temp_dir("unpack-");
  extract_package_archive(read_bytes(first), target);
  Strings names;
  walk_package(target, [&](const Path& path) { names.push_back(package_path(path, target)); });
  // The match is exact, so the caches, the loose .pyc file, .auth and node_modules must all be
  // gone.
  EXPECT_THAT(names, ElementsAre("extension.json", "main.py"));
  // The manifest is written anew and not copied: install is removed, the other keys keep their
  // order, and the text is indented by two spaces and ends in a newline.
  EXPECT_EQ(read_bytes(target / "extension.json"), "{\n  \"schemaVersion\": 1,\n  \"name\": \"pkg\"\n}\n");
}

TEST_F(Packages, AScaffoldValidatesAndRefusesToOverwrite) {
  const Path made = write_scaffold("My-Tool_Kit", root, "Says \"\"\" hi");
  const Json manifest = Json::parse(read_bytes(made / "extension.json"));
  // The name is lower-cased, loses its hyphen and keeps its underscore, giving "mytool_kit", which
  // is then cut to eight characters before the dot is added.
  EXPECT_EQ(manifest["toolPrefix"], "mytool_k.");
  // The name is passed by hand because the scaffold is written straight into root, whose folder is
  // called pkg.
  EXPECT_TRUE(validate_manifest(manifest, "My-Tool_Kit").empty());
  EXPECT_TRUE(contains(read_bytes(made / "README.md"), "/extensions install ./My-Tool_Kit"));
  // The first scaffold filled root, so this call depends on running after it.
  EXPECT_EQ(test::error_of([&] { write_scaffold("again", root, ""); }), "Directory is not empty: " + root.native());
  // An empty result means that no error was raised: a name may start with a digit, but the
  // manifest then gets no toolPrefix.
  EXPECT_EQ(test::error_of([&] { write_scaffold("9lives", test::sandbox() / "n", ""); }), "");
  EXPECT_FALSE(Json::parse(read_bytes(test::sandbox() / "n/extension.json")).has("toolPrefix"));
}

}  // namespace
}  // namespace qorvane::extensions
