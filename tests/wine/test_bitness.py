"""The 64-bit DLL beside the 32-bit one, in a 64-bit prefix that runs both:
which registry view each reads and writes, and one port claimed across the
two kinds of process.

Run by run-wine-tests with a win64 build only.
"""

import os
import unittest

from harness import *  # noqa: F401,F403 (the codes and constants)
from harness import ARCH, FIXTURES, HostCase, import_reg

SETTINGS = '9600 8 0 0 0 1000 4096'
# The line each fixture's devices set up: (bits per second, stop bits).
FROM_64_VIEW = (19200, 2)
FROM_32_VIEW = (9600, 1)


@unittest.skipUnless(ARCH == 'x64', 'needs the x64 DLL and a 64-bit prefix')
class RegistryViews(HostCase):

    @classmethod
    def setUpClass(cls):
        for view in ('64', '32'):
            code = import_reg(os.path.join(FIXTURES, 'views-%s.reg' % view), view)
            assert code == 0, 'reg import of views-%s.reg' % view

    def test_open_device_reads_the_native_view_then_the_32_bit_one(self):
        dev = self.peer('com7')
        cases = [  # (host, device, result, line set up at the claim)
            ('x64', 'Only64', PORT_SUCCESS, FROM_64_VIEW),
            # Written the usual way, by a 32-bit set-up tool.
            ('x64', 'Only32', PORT_SUCCESS, FROM_32_VIEW),
            ('x64', 'Both', PORT_SUCCESS, FROM_64_VIEW),
            # A key in the native view is the configuration, valid or not.
            ('x64', 'Broken64', PORT_E_CONFIG, None),
            ('x64', 'Nowhere', PORT_E_CONFIG, None),
            # The 32-bit DLL stays as it is: its own view only.
            ('x86', 'Only64', PORT_E_CONFIG, None),
            ('x86', 'Both', PORT_SUCCESS, FROM_32_VIEW),
        ]
        hosts = {}
        for arch, device, result, line in cases:
            with self.subTest(host=arch, device=device):
                if arch not in hosts:
                    hosts[arch] = self.host('views-' + arch, arch=arch)
                    self.assertEqual(hosts[arch].rc('connect'), PORT_SUCCESS)
                h = hosts[arch]
                r = h.call('opendev WineTest\\Views\\' + device)
                self.assertEqual(r['rc'], result, h.transcript())
                if line is None:
                    continue
                self.assertEqual(h.rc('claim 2000'), PORT_SUCCESS, h.transcript())
                self.assertEqual(dev.line_settings(), line)
                self.assertEqual(h.rc('release'), PORT_SUCCESS)
                self.assertEqual(h.rc('close %d' % r['id']), PORT_SUCCESS)

    def test_registration_writes_the_view_of_the_registering_process(self):
        hosts = {arch: self.host('register-' + arch, modem_lines=False, arch=arch)
                 for arch in ('x86', 'x64')}
        h = hosts['x64']
        for view in ('32', '64'):
            h.rc('regdelkey ' + view)
            # The key outlives unregistration; the next case expects none.
            self.addCleanup(h.rc, 'regdelkey ' + view)
        for arch, own, other in (('x64', '64', '32'), ('x86', '32', '64')):
            with self.subTest(host=arch):
                self.assertEqual(hosts[arch].rc('register'), 0)
                self.assertEqual(h.call('regquery ' + own)['data'], 'Tarnwick.dll')
                self.assertEqual(h.call('regquery ' + other)['rc'], 2, 'not in the other view')
                self.assertEqual(hosts[arch].rc('unregister'), 0)
                self.assertEqual(h.call('regquery ' + own)['rc'], 2)


@unittest.skipUnless(ARCH == 'x64', 'needs the x64 DLL and a 64-bit prefix')
class MixedBitness(HostCase):
    """A 32-bit and a 64-bit process contending for COM6: one named mutex."""

    def test_each_kind_waits_for_the_other_until_it_lets_go(self):
        dev = self.peer('com6')
        hosts, started = {}, []

        def opened(arch):
            if arch not in hosts:
                # Named afresh, so a killed host's log stays.
                started.append(arch)
                h = self.host('mixed-%s-%d' % (arch, len(started)), arch=arch)
                self.assertEqual(h.rc('connect'), PORT_SUCCESS)
                self.assertEqual(h.rc('open COM6 ' + SETTINGS), PORT_SUCCESS)
                hosts[arch] = h
            return hosts[arch]

        cases = [  # (owner, waiter, how the owner lets go)
            ('x86', 'x64', 'release'),
            ('x64', 'x86', 'release'),
            # A process that dies holding the claim leaves the mutex
            # abandoned, which the next Claim of either kind takes.
            ('x86', 'x64', 'kill'),
            ('x64', 'x86', 'kill'),
        ]
        for owner, waiter, ends in cases:
            with self.subTest(owner=owner, waiter=waiter, ends=ends):
                first, second = opened(owner), opened(waiter)
                self.assertEqual(first.rc('claim 2000'), PORT_SUCCESS, first.transcript())
                self.assertEqual(second.rc('claim 500'), PORT_E_CLAIMTIMEOUT, second.transcript())
                if ends == 'release':
                    self.assertEqual(first.rc('release'), PORT_SUCCESS)
                else:
                    first.kill()
                    del hosts[owner]
                # Within the time-out: success is the proof it did not expire.
                self.assertEqual(second.rc('claim 5000'), PORT_SUCCESS, second.transcript())
                dev.forget()
                self.assertEqual(second.rc('write 1 3 0 6f6b'), PORT_SUCCESS)
                self.assertTrue(dev.wait_for(lambda: dev.received() == b'ok', 5))
                self.assertEqual(second.rc('release'), PORT_SUCCESS)


if __name__ == '__main__':
    unittest.main()
