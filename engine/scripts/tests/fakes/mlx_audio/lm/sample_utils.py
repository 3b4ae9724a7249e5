def make_sampler(**settings):
    return {"sampler": settings}


def make_logits_processors(**settings):
    return [{"processors": settings}]
