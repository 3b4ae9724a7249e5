# The worker's side of a job that every whole-file service shares
# (file_api.py, phonon_server.py, vibevoice_server.py): how its work stops
# once it is cancelled, how it fails, and what it leaves behind. Not run on
# its own: join_scripts.py writes it into each of them.

import os
import shutil


class Cancelled(Exception):
    pass


class JobError(Exception):
    pass


def check(job):
    if job.cancelled:
        raise Cancelled()


def remove_job_files(job):
    """Removes the job's upload and decoded audio.wav once its work has
    ended; a cancelled job's whole scratch folder goes."""
    for path in (job.path, os.path.join(job.dir, "audio.wav")):
        try:
            os.remove(path)
        except OSError:
            pass
    if job.cancelled:
        shutil.rmtree(job.dir, ignore_errors=True)
