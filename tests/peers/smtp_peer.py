#!/usr/bin/python3
"""SMTP test peer on a loopback port, built on aiosmtpd (Debian python3-aiosmtpd).

Prints "listening on 127.0.0.1:PORT" once it accepts connections, then records
every accepted message as one JSON line in --record: the envelope sender and
recipients, the EHLO name, whether TLS was on, the login seen (mechanism, user,
password) and the message bytes as received (after dot-unstuffing).

Options: --cert/--key (a TLS certificate), --starttls (offer STARTTLS with it),
--implicit-tls (TLS from the first byte), --auth USER:PASS (require a login),
--refuse ADDR (answer RCPT TO of ADDR with 550), --port N (0: any free port).
"""
import argparse
import asyncio
import json
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--record", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--starttls", action="store_true")
    ap.add_argument("--implicit-tls", action="store_true")
    ap.add_argument("--auth")
    ap.add_argument("--refuse", action="append", default=[])
    args = ap.parse_args()

    tls = None
    if args.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.cert, args.key)

    logins = {}

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if address in args.refuse:
                return "550 5.1.1 mailbox unavailable"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            rec = {
                "mail_from": envelope.mail_from,
                "rcpt_tos": envelope.rcpt_tos,
                "ehlo": session.host_name,
                "tls": server.transport.get_extra_info("ssl_object") is not None,
                "login": logins.get(id(session)),
                "data": envelope.original_content.decode("utf-8", "replace"),
            }
            with open(args.record, "a", encoding="utf-8") as f:
                f.write(json.dumps(rec) + "\n")
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, auth_data):
        if not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        user, password = auth_data.login.decode(), auth_data.password.decode()
        logins[id(session)] = {"mechanism": mechanism, "user": user, "password": password}
        want = args.auth.split(":", 1) if args.auth else None
        # handled=False: the server answers a refusal with 535 itself.
        return AuthResult(success=want is not None and [user, password] == want, handled=False)

    def factory():
        kw = dict(hostname="peer.test", ident="test peer")
        if args.starttls:
            kw["tls_context"] = tls
        if args.auth:
            kw.update(authenticator=authenticator, auth_required=True,
                      # With implicit TLS the whole connection is encrypted already.
                      auth_require_tls=args.starttls)
        return SMTP(Handler(), **kw)

    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(loop.create_server(
        factory, host="127.0.0.1", port=args.port, ssl=tls if args.implicit_tls else None))
    port = server.sockets[0].getsockname()[1]
    sys.stdout.write("listening on 127.0.0.1:%d\n" % port)
    sys.stdout.flush()
    try:
        loop.run_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
