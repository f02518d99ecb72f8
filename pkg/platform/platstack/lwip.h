// Every lwIP header the package uses, included in one place. Debian's lwipopts.h declares the
// core lock functions without C linkage guards, so lwIP's options must first be read as C;
// include lwIP only through this header.
#pragma once

extern "C" {
#include <lwip/opt.h>
}

#include <lwip/err.h>
#include <lwip/ip.h>
#include <lwip/ip_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>
