// Two real applications in the two-hosts lab, "a" the host and "b" its viewer, paired and connected through
// their windows as in TwoHosts.Everything, their accessibility trees open so that what B's file browser
// lists is read from it. Steps (two_hosts_everything_files.mjs, two_hosts_faults_download.mjs):
//   - files: A shares a folder; B lists it, saves a copy of a 200 MB file and uploads one, digests equal
//     on both ends; a name with a control character is refused; a read-only share offers no upload.
//   - download-partition: A cut off for 5 s during such a download; the copy is whole or none is made.
// A scenario of its own: with the accessibility trees open, the lab's web views (the terminal page, the
// browser) stay blank, which the other scenarios' steps need.
// VEXA_FILES_STEPS=files,... runs the pairing and those steps alone. PNGs in build/test-artifacts
// (files-<step>-a.png, -b.png). Root only (exit 77 otherwise); needs xdotool, xclip, secret-tool and ImageMagick.
import { filesStep } from './two_hosts_everything_files.mjs';
import { downloadPartitionStep } from './two_hosts_faults_download.mjs';
import { scenario } from './two_hosts_scenario.mjs';

const paired = scenario('files', { accessible: true });
filesStep(paired);
downloadPartitionStep(paired);
