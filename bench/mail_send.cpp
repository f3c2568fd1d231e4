// mail_send PORT CAFILE COUNT BYTES: sends COUNT messages of BYTES bytes of
// text through sendMail to the SMTP server on 127.0.0.1:PORT (STARTTLS,
// certificates checked against CAFILE), and prints "sent <seconds>".
#include <chrono>
#include <cstdio>
#include <string>

#include "bench_store.h"
#include "mail/mail.h"
#include "secrets/secrets.h"
#include "store/settings.h"

using namespace kr;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: mail_send PORT CAFILE COUNT BYTES\n");
    return 2;
  }
  BenchStore bs;
  secrets::SecretKeeper keeper;
  keeper.Configure("", bs.dir.string());
  const std::string cfg = std::string(R"({"host":"127.0.0.1","port":)") + argv[1] +
                          R"(,"user":"","from":"Bench <bench@example.test>"})";
  must(store::SetSetting(*bs.store, "smtp", cfg));
  mail::SendOptions o;
  o.CAFile = argv[2];
  mail::Mailer m(*bs.store, keeper, o);
  const int count = std::stoi(argv[3]);
  mail::Message msg;
  msg.To = {"rcpt@example.test"};
  msg.Subject = "Bench message";
  // Lines of 72 characters, as a text mail has them.
  const size_t bytes = std::stoul(argv[4]);
  while (msg.Body.size() < bytes) msg.Body += std::string(71, 'a') + "\n";
  msg.Body.resize(bytes);

  auto t = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (auto r = m.sendMail(Context::Background(), msg); !r) {
      std::fprintf(stderr, "mail %d: %s\n", i, r.error().Message().c_str());
      return 1;
    }
  }
  std::printf("sent %.3f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
  return 0;
}
