#pragma once

// Everything a test needs to run against real local peers (all on 127.0.0.1):
// Certs, FixtureServer, NginxServer, H2oServer, LighttpdServer, TinyProxy, SquidProxy, Socks5Server, DnsServer,
// blocking_get, and the port and log helpers.
#include "support/blocking_get.h"
#include "support/certs.h"
#include "support/dns_server.h"
#include "support/fixture_server.h"
#include "support/h2o_server.h"
#include "support/lighttpd_server.h"
#include "support/log_scan.h"
#include "support/nginx_server.h"
#include "support/peer_process.h"
#include "support/ports.h"
#include "support/socks5_server.h"
#include "support/squid_proxy.h"
#include "support/temp_dir.h"
#include "support/tiny_proxy.h"
