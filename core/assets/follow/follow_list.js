'use strict';

// The follow page's scrolling list: a card per bubble in the order the relay
// keeps, the line still being spoken last, and whether the reader is at the
// end (new lines then scroll into view) or has scrolled back.
const FollowList = (() => {
  const FOLLOW_SLACK_PX = 80;

  // Over the page's elements and its state (`page.cards`, `live`,
  // `liveCard`, `newest`, `following`, `mode`, `history`).
  function create(doc, el, page) {
    function isFollowed() {
      const list = el.list;
      return list.scrollHeight - list.scrollTop - list.clientHeight <= FOLLOW_SLACK_PX;
    }

    function scrollToBottom() {
      el.list.scrollTop = el.list.scrollHeight;
    }

    function updateLatest() {
      const listHidden = page.mode === 'captions' && !page.history;
      el.latest.hidden = listHidden || page.following;
    }

    function paintCard(card, msg) {
      const color = FollowRules.speakerColor(msg.color);
      card.style.borderLeftColor = color;
      card.firstChild.textContent = FollowRules.speakerLine(msg);
      card.firstChild.style.color = color;
      card.lastChild.textContent = typeof msg.text === 'string' ? msg.text : '';
    }

    function makeCard(live) {
      const card = doc.createElement('article');
      card.className = live ? 'card live' : 'card';
      const who = doc.createElement('div');
      who.className = 'who';
      const text = doc.createElement('div');
      text.className = 'text';
      card.append(who, text);
      return card;
    }

    function addBubble(msg) {
      if (typeof msg.id !== 'string') return;
      let card = page.cards.get(msg.id);
      if (!card) {
        card = makeCard(false);
        page.cards.set(msg.id, card);
        el.list.insertBefore(card, page.liveCard);
      }
      paintCard(card, msg);
      page.newest = msg;
    }

    function setLive(msg) {
      if (!msg || typeof msg.text !== 'string' || msg.text === '') {
        if (page.liveCard) page.liveCard.remove();
        page.liveCard = null;
        page.live = null;
        return;
      }
      page.live = msg;
      if (!page.liveCard) page.liveCard = makeCard(true);
      paintCard(page.liveCard, msg);
      el.list.appendChild(page.liveCard);
    }

    function removeBubble(id) {
      const card = page.cards.get(id);
      if (card) {
        card.remove();
        page.cards.delete(id);
      }
    }

    function removeAll() {
      for (const card of page.cards.values()) card.remove();
      page.cards.clear();
      setLive(null);
      page.newest = null;
    }

    return { isFollowed, scrollToBottom, updateLatest, addBubble, setLive, removeBubble, removeAll };
  }

  return Object.freeze({ create });
})();

if (typeof module === 'object' && module.exports) module.exports = FollowList;
