#!/usr/bin/env node
// An OpenID Connect provider for the sign-on tests, on a loopback address
// and a free port. It prints "listening on HOST:PORT" once it serves.
//
//   node oidc_peer.js --host 127.0.0.2 --client-id cms --secret s3cret \
//     --redirect URI --post-logout URI [--backchannel URI] [--issuer-suffix /]
//     [--alg RS256|PS256|ES256]
//
// One confidential client (client_secret_basic, code flow with PKCE, the
// refresh grant, back-channel logout with sid when --backchannel is given),
// any account id as the login name with the claims of accountClaims(), and
// the provider's own development forms for login, consent and logout, which
// a test drives with plain form posts: the login form takes `login` (the
// account id) and any `password`, the consent form `prompt=consent`.
// Keys are made at start, nothing is read from the net, and all state is in
// memory. Its key set holds an RSA and an EC key; --alg picks the one its
// ID and logout tokens are signed with. --issuer-suffix is appended to the
// issuer the provider names itself with (its address stays the same).
'use strict';

const crypto = require('crypto');
const http = require('http');

function args(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith('--') || argv[i + 1] === undefined) throw new Error(`bad argument ${argv[i]}`);
    out[argv[i].slice(2)] = argv[i + 1];
  }
  for (const k of ['client-id', 'secret', 'redirect', 'post-logout']) {
    if (!out[k]) throw new Error(`--${k} is required`);
  }
  return out;
}

// "u1" -> u1@example.com; a login of the form NAME@DOMAIN keeps its address.
function accountClaims(id) {
  const email = id.includes('@') ? id : `${id}@example.com`;
  return { sub: id, email, email_verified: true, name: `User ${id}` };
}

async function main() {
  const opt = args(process.argv.slice(2));
  const host = opt.host || '127.0.0.1';
  // The library's start-up notices (development forms, memory store) are
  // meant for a deployment, not for a test peer. This major version runs on
  // Node 18, 20 and 22, the first of which is the one Debian 12 ships; it
  // only complains about a release that is not a long-term one.
  const quiet = (out) => (...a) => (String(a[0]).startsWith('oidc-provider ') ? undefined : out(...a));
  console.warn = quiet(console.warn);
  console.info = quiet(console.info);
  const { default: Provider } = await import('oidc-provider');

  const jwk = (type, options, kid) => ({
    ...crypto.generateKeyPairSync(type, options).privateKey.export({ format: 'jwk' }),
    kid,
    use: 'sig',
  });
  const keys = [jwk('rsa', { modulusLength: 2048 }, 'peer-rsa'), jwk('ec', { namedCurve: 'P-256' }, 'peer-ec')];

  const server = http.createServer();
  await new Promise((resolve) => server.listen(0, host, resolve));
  const { port } = server.address();
  const issuer = `http://${host}:${port}${opt['issuer-suffix'] || ''}`;

  const client = {
    client_id: opt['client-id'],
    client_secret: opt.secret,
    redirect_uris: [opt.redirect],
    post_logout_redirect_uris: [opt['post-logout']],
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
    token_endpoint_auth_method: 'client_secret_basic',
    id_token_signed_response_alg: opt.alg || 'RS256',
  };
  if (opt.backchannel) {
    client.backchannel_logout_uri = opt.backchannel;
    client.backchannel_logout_session_required = true;
  }

  const provider = new Provider(issuer, {
    clients: [client],
    jwks: { keys },
    cookies: { keys: [crypto.randomBytes(32).toString('hex')] },
    findAccount: (ctx, id) => ({ accountId: id, claims: () => accountClaims(id) }),
    claims: { openid: ['sub'], email: ['email', 'email_verified'], profile: ['name'], sid: null },
    scopes: ['openid', 'offline_access', 'email', 'profile'],
    features: {
      devInteractions: { enabled: true },
      backchannelLogout: { enabled: true },
      revocation: { enabled: true },
      rpInitiatedLogout: { enabled: true },
    },
    pkce: { required: () => true },
    rotateRefreshToken: true,
  });

  // The provider keeps "offline_access" only alongside prompt=consent, as
  // the OpenID rules put it; most providers issue a refresh token for the
  // scope alone, and so does this peer: a request asking for offline access
  // is treated as also asking for consent.
  const callback = provider.callback();
  server.on('request', (req, res) => {
    const url = new URL(req.url, issuer);
    if (url.pathname === '/auth' && (url.searchParams.get('scope') || '').split(' ').includes('offline_access')) {
      const prompts = new Set((url.searchParams.get('prompt') || '').split(' ').filter(Boolean));
      prompts.add('consent');
      url.searchParams.set('prompt', [...prompts].join(' '));
      req.url = url.pathname + url.search;
    }
    callback(req, res);
  });
  provider.on('server_error', (ctx, err) => console.error('oidc peer:', err));
  provider.on('backchannel.error', (ctx, err) => console.error('oidc peer: back-channel:', err.message));

  process.on('SIGTERM', () => process.exit(0));
  // A test that dies without stopping the peer must not leave it behind.
  const parent = process.ppid;
  setInterval(() => process.ppid !== parent && process.exit(0), 1000).unref();
  // The test reads standard output up to this line and then closes it.
  console.log(`listening on ${host}:${port}`);
  process.stdout.on('error', () => {});
  console.log = console.error;
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
