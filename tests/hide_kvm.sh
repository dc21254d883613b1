#!/bin/sh
# Runs a test binary with /dev/kvm hidden (a private mount namespace with
# /dev/null bound over it), so the public interface is tested on the
# interpreter even where KVM exists.  Listing the tests needs no hiding.
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;
esac
# The tests learn of the hiding from this variable.
export NIMBRAVA_TEST_KVM_HIDDEN=1
if [ ! -e /dev/kvm ]; then
  exec "$@"
fi
if unshare -m sh -c 'mount --bind /dev/null /dev/kvm' 2>/dev/null; then
  exec unshare -m sh -c 'mount --bind /dev/null /dev/kvm && exec "$@"' hide_kvm "$@"
fi
echo "skipped: hiding /dev/kvm needs a private mount namespace (unshare -m), which is not permitted here"
exit 77
