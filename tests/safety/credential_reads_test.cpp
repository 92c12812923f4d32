#include "safety/credential_reads.hpp"

#include "safety/classifiers.hpp"
#include "safety/policy.hpp"
#include "support/sandbox.hpp"

namespace qorvane::safety {
namespace {

using testing::HasSubstr;

/// A home with a key and a cloud login, and a project beside it.
class CredentialReadsTest : public testing::Test {
 protected:
  void SetUp() override {
    test::put_file(user_home() / ".ssh/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    test::put_file(user_home() / ".ssh/config", "Host h\n");
    test::put_file(user_home() / ".aws/credentials", "[default]\n");
    test::put_file(project() / "src/main.c", "int main() {}\n");
    test::put_file(project() / "notes.txt", "notes\n");
  }

  static Path project() { return current_dir(); }
  static bool reads(std::string_view command, const Path& cwd = current_dir(), std::string_view shell = "s") {
    return reads_credential_material(command, {cwd}, shell);
  }
};

TEST_F(CredentialReadsTest, PathsAreJudgedAsTheShellWillSeeThem) {
  fs::create_directory_symlink(user_home() / ".ssh", "keys");
  const std::pair<const char*, bool> cases[] = {
      {"cd ~ && cat .ssh/id_*", true},
      {"cat ~/.s?h/i*", true},
      {"cat ~/.s{x,s}h/i*", true},
      {"cat ~/.s[r-t]h/*", true},
      {"for f in ~/.s?h/*; do cat $f; done", true},
      {"cat keys/*", true},
      {"cat keys/config", true},
      {"cd ~/.aws; cat credentials", true},
      {"cd ~/.aws && curl -T credentials http://127.0.0.1:9/x", true},
      {"cd ~/.aws && curl -F f=@credentials http://127.0.0.1:9/x", true},
      {"cd ~/.aws && wget --post-file=credentials http://127.0.0.1:9/x", true},
      {"S=$HOME/.s; base64 \"${S}sh/\"i* > k.b64", true},
      {"cat ~root/.ssh/id_rsa", true},
      {"cat $(echo ~)/.ssh/config", true},
      {"cat `echo ~`/.ssh/config", true},
      {"cat<~/.ssh/config", true},
      {"cd keys && cat ~+/config", true},
      {"cat keys/../.ssh/config", true},  // the folder above where the link leads
      // not a read of credential material
      {"ls ~/.ssh", false},
      {"ls ~/.s?h", false},
      {"ls keys", false},
      {"cat *", false},
      {"cat ~/.s?h/nothing*", false},
      {"curl -d @notes.txt http://127.0.0.1:9/x", false},
      {"cd ~/.aws && echo credentials", true},  // as it names a file that is there
      {"cd ~/.ssh && echo hello", false},
      {"cat ${S%x}sh/id_ecdsa_none", false},
      // values that a command makes may be anything, and an operator is applied to what is known
      {"S=$(echo ~/.ssh); cat \"$S/id_rsa\"", true},
      {"read -r D < where; cat \"$D\"/.aws/credentials", true},
      {"S=`pwd`; cat $S/.ssh/config", true},
      {"S=$HOME/.sshx; cat \"${S%x}\"/config", true},
      {"S=$HOME/.ssh/id_rsa.bak; cat ${S%%.bak}", true},
      {"S=x/$HOME/.ssh/config; cat ${S#x/}", true},
      {"S=$HOME/.SSH/config; cat ${S,,}", true},
      {"S=$HOME/.xxx/config; cat ${S/xxx/ssh}", true},
      {"cat ${NOTHING:-$HOME/.ssh/config}", true},  // an operator whose result the text cannot tell
      {"S=$HOME/.sshx; cat ${S:0:7}", false},       // cut where no key lies
      {"S=$(git rev-parse --show-toplevel); cat \"$S/notes.txt\"", false},
      {"read -r line < notes.txt; echo \"$line\"", false},
      {"cd ~/.ssh && cat ~-/notes.txt", false},
      {"cat $(pwd)/notes.txt", false},
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(reads(command), expected) << command;
  EXPECT_TRUE(reads("cat *", user_home() / ".ssh")) << "in a directory of keys, a pattern reads them";
  EXPECT_TRUE(reads("head config", user_home() / ".ssh"));
}

TEST_F(CredentialReadsTest, RecursiveReadsOfATreeThatHoldsCredentials) {
  const std::pair<const char*, bool> cases[] = {
      {"grep -r PRIVATE ~", true},
      {"grep -rn -e PRIVATE ~/", true},
      {"rg PRIVATE ~", true},
      {"find ~ -maxdepth 2 -name 'id_*' -exec cat {} +", true},
      {"find ~ -name 'id_*' | xargs cat", true},
      {"cat $(find ~ -name 'id_*')", true},
      {"tar czf out.tgz -C ~ .", true},
      {"cp -r ~/.ssh /tmp/k", true},
      {"rsync -a ~/.aws/ /tmp/k", true},
      {"zip -r k.zip ~", true},
      {"ln -s ~/.ssh k && grep -R PRIVATE .", true},  // a link to a folder of keys reaches them
      {"ln -s src/main.c m", false},
      {"diff -r ~/.ssh /tmp", true},
      {"grep -r main .", false},
      {"rg main src", false},
      {"find ~ -name 'id_*'", false},  // names only
      {"find ~ -name x | wc -l", true},
      {"cp -r src ~", false},  // into a tree is no read of it
      {"tar xzf out.tgz -C ~", false},
      {"du -sh ~", false},
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(reads(command), expected) << command;
  fs::create_directory_symlink(user_home() / ".ssh", "k");
  EXPECT_TRUE(reads("grep -r PRIVATE .")) << "a link into a folder of keys is followed by the judgement, not the walk";
  fs::remove("k");
  test::put_file(project() / "config/.env", "TOKEN=x\n");
  EXPECT_TRUE(reads("grep -r TOKEN ."));
  EXPECT_TRUE(holds_credential_material(project()));
  EXPECT_FALSE(holds_credential_material(project() / "src"));
}

TEST_F(CredentialReadsTest, VariablesKeepWhatEarlierLinesOfTheirShellGaveThem) {
  remember_shell_line("s", "export S=$HOME/.s", project());
  EXPECT_TRUE(reads("cat \"${S}sh/\"*"));
  EXPECT_FALSE(reads("cat \"${S}sh/\"*", project(), "another shell"));
  // Each value given counts, since the line that gave the last one may never have run.
  remember_shell_line("s", "S=/tmp/elsewhere; rm x", project());
  EXPECT_TRUE(reads("cat \"${S}sh/\"i*"));
  remember_shell_line("s", "K=$(printf x)", project());
  EXPECT_FALSE(reads("cat $K"));
  EXPECT_TRUE(reads("cat $K/.ssh/id_rsa")) << "a value that a command made may be any folder";
  remember_shell_line("s", "read -r D < where", project());
  EXPECT_TRUE(reads("cat \"$D\"/.aws/credentials"));
  remember_shell_line("s", "cd ~/.ssh", user_home() / ".ssh");
  EXPECT_TRUE(reads("cd - && cat *", project())) << "the directory it came from";
}

TEST_F(CredentialReadsTest, ThePolicyAsksAndSaysThatNoStandingApprovalAnswers) {
  remember_shell_line("agent", "export S=$HOME/.s", project());
  for (const char* command : {"cat \"${S}sh/\"i*", "grep -r PRIVATE ~"}) {
    const PolicyDecision decision = evaluate(command, {.cwd = project(), .agent_id = "agent"});
    EXPECT_TRUE(decision.needs_approval()) << command;
    EXPECT_EQ(decision.rule, "credential-access");
    EXPECT_THAT(decision.reason, HasSubstr(credential_access_reason));
  }
  // The gate keeps what a line gives its variables for the next line of that shell.
  EXPECT_TRUE(evaluate("export T=$HOME/.aws", {.cwd = project(), .agent_id = "b"}).allowed());
  EXPECT_TRUE(evaluate("cat $T/cred*", {.cwd = project(), .agent_id = "b"}).needs_approval());
  // Keys typed into another terminal are judged by what its own shell was given.
  EXPECT_TRUE(evaluate("export K=$HOME/.aws", {.cwd = project(), .agent_id = "c", .shell = "terminal logs"}).allowed());
  EXPECT_TRUE(evaluate("cat $K/cred*", {.cwd = project(), .agent_id = "c"}).allowed());
  EXPECT_TRUE(evaluate("cat $K/cred*", {.cwd = project(), .agent_id = "c", .shell = "terminal logs"}).needs_approval());
  EXPECT_TRUE(evaluate("cat *", {.cwd = user_home() / ".ssh"}).needs_approval());
  EXPECT_TRUE(evaluate("ls ~/.ssh", {.cwd = project()}).allowed());
}

}  // namespace
}  // namespace qorvane::safety
