// quillmark-encrypt-password: encrypts a password for the additional
// configuration with the setup password key. The password comes from standard
// input (never the command line, where other users could see it).
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "startup/encryption.h"
#include "startup/flags.h"
#include "startup/password_key.h"

namespace startup = quillmark::startup;

namespace {

// Turns off only ECHO when input is a terminal, so typing stays hidden while line editing still
// works. Piped input skips the prompt and is read the same way, up to the first newline or end of
// input.
std::string ReadPassword() {
  const bool terminal = ::isatty(STDIN_FILENO) != 0;
  termios saved{};
  if (terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    // Prompts go to standard error so that standard output carries nothing but the encrypted text
    // and can be redirected.
    std::cerr << "Password: " << std::flush;
  }
  std::string password;
  std::getline(std::cin, password);
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << '\n';
  }
  // Input with CRLF line ends leaves one carriage return after getline; kept, it would make
  // EncryptPassword refuse the password as a control character.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

}  // namespace

int main(int argc, char** argv) {
  std::string key_file = startup::PasswordKeyFileFromEnvironment();
  startup::FlagSet flags("quillmark-encrypt-password");
  flags.String("key-file", &key_file, "file holding the setup password key");
  // Skips the program name; with argc 0 the range is empty. Usage errors exit with 2, later
  // failures with 1.
  switch (flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), std::cerr)) {
    case startup::FlagSet::Outcome::kHelp: return 0;
    case startup::FlagSet::Outcome::kError: return 2;
    case startup::FlagSet::Outcome::kOk: break;
  }
  if (!flags.Args().empty()) {
    std::cerr << "the password is read from standard input, not from arguments\n";
    flags.PrintUsage(std::cerr);
    return 2;
  }
  // The key is read before the password, so a key problem ends the run without prompting.
  auto key = startup::ReadPasswordKey(key_file);
  if (!key) {
    std::cerr << key.error().Text() << '\n';
    return 1;
  }
  auto encrypted = startup::EncryptPassword(ReadPassword(), *key);
  if (!encrypted) {
    std::cerr << encrypted.error().Text() << '\n';
    return 1;
  }
  std::cout << *encrypted << '\n';
  return 0;
}
