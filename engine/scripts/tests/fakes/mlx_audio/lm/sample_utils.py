def make_sampler(temp=0.0, top_p=0.0, min_p=0.0, min_tokens_to_keep=1, top_k=0, xtc_probability=0.0,
                 xtc_threshold=0.0, xtc_special_tokens=[]):
    return {"sampler": {"temp": temp, "top_p": top_p, "min_p": min_p, "min_tokens_to_keep": min_tokens_to_keep,
                        "top_k": top_k}}


def make_logits_processors(logit_bias=None, repetition_penalty=None, repetition_context_size=20,
                           presence_penalty=None, presence_context_size=20, frequency_penalty=None,
                           frequency_context_size=20):
    return [{"processors": {"repetition_penalty": repetition_penalty,
                            "repetition_context_size": repetition_context_size}}]
